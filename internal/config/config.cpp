#include "internal/config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace orv::config {
namespace {

// Every save in the process writes the same ".tmp" file, so saves take turns.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

const char* TypeName(const OrderedJson& v) {
  return v.type_name();
}

Error WrongType(std::string_view key, const OrderedJson& v, std::string_view want) {
  return Errorf("\"{}\": cannot use {} as {}", key, TypeName(v), want);
}

Status ReadString(std::string_view key, const OrderedJson& v, std::string& out) {
  if (!v.is_string()) return Fail(WrongType(key, v, "text"));
  out = v.get<std::string>();
  return {};
}

Status ReadInt64(std::string_view key, const OrderedJson& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Failf("\"{}\": number {} out of range", key, u);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return Failf("\"{}\": {} is not an integer", key, DumpCompact(v));
    out = static_cast<int64_t>(d);
    return {};
  }
  return Fail(WrongType(key, v, "an integer"));
}

Status ReadInt(std::string_view key, const OrderedJson& v, int& out) {
  int64_t n = 0;
  if (auto st = ReadInt64(key, v, n); !st) return st;
  // A value beyond 32 bits saturates; the range rules then treat it as any
  // other out-of-range value.
  out = static_cast<int>(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return {};
}

Status ReadDouble(std::string_view key, const OrderedJson& v, double& out) {
  if (!v.is_number()) return Fail(WrongType(key, v, "a number"));
  out = v.get<double>();
  return {};
}

Status ReadBool(std::string_view key, const OrderedJson& v, bool& out) {
  if (!v.is_boolean()) return Fail(WrongType(key, v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status ReadOptBool(std::string_view key, const OrderedJson& v, std::optional<bool>& out) {
  bool b = false;
  if (auto st = ReadBool(key, v, b); !st) return st;
  out = b;
  return {};
}

// Decodes the members of an object whose keys match `key` without regard to
// letter case; later members override earlier ones, null keeps the value.
// This is the rule agent.json has always been read by, so a file edited by
// hand with a key in two spellings loads as it always did. Replies from peers
// are read by ReadText's rule instead (the exact key first): they carry no
// such history.
template <typename Field>
Status DecodeObject(const OrderedJson& obj, std::string_view what, const std::vector<Field>& fields) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Fail(WrongType(what, obj, "an object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_null()) continue;
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.key) {
        match = &f;
        break;
      }
      if (!match && KeyEqualsFold(it.key(), f.key)) match = &f;
    }
    if (!match) continue;  // unknown keys are ignored
    if (auto st = match->read(it.value()); !st) return st;
  }
  return {};
}

struct Field {
  std::string_view key;
  std::function<Status(const OrderedJson&)> read;
};

Status ReadControllerKeys(const OrderedJson& v, std::vector<ControllerKey>& out) {
  if (!v.is_array()) return Fail(WrongType("controller_keys", v, "a list"));
  std::vector<ControllerKey> keys;
  for (const auto& item : v) {
    if (item.is_null()) continue;
    ControllerKey k;
    std::vector<Field> fields = {
        {"label", [&](const OrderedJson& x) { return ReadString("label", x, k.Label); }},
        {"pub", [&](const OrderedJson& x) { return ReadString("pub", x, k.Pub); }},
        {"added", [&](const OrderedJson& x) { return ReadInt64("added", x, k.Added); }},
    };
    if (auto st = DecodeObject(item, "controller_keys", fields); !st) return st;
    keys.push_back(std::move(k));
  }
  out = std::move(keys);
  return {};
}

Status DecodeConfig(const OrderedJson& j, Config& c) {
  std::vector<Field> fields = {
      {"server", [&](const OrderedJson& v) { return ReadString("server", v, c.Server); }},
      {"server_key", [&](const OrderedJson& v) { return ReadString("server_key", v, c.ServerKey); }},
      {"id", [&](const OrderedJson& v) { return ReadString("id", v, c.ID); }},
      {"token", [&](const OrderedJson& v) { return ReadString("token", v, c.Token); }},
      {"name", [&](const OrderedJson& v) { return ReadString("name", v, c.Name); }},
      {"seed", [&](const OrderedJson& v) { return ReadString("seed", v, c.Seed); }},
      {"passcode_mode", [&](const OrderedJson& v) { return ReadString("passcode_mode", v, c.PasscodeMode); }},
      {"fixed_salt", [&](const OrderedJson& v) { return ReadString("fixed_salt", v, c.FixedSalt); }},
      {"fixed_key", [&](const OrderedJson& v) { return ReadString("fixed_key", v, c.FixedKey); }},
      {"auto_rotate", [&](const OrderedJson& v) { return ReadString("auto_rotate", v, c.AutoRotate); }},
      {"fps", [&](const OrderedJson& v) { return ReadInt("fps", v, c.FPS); }},
      {"scale", [&](const OrderedJson& v) { return ReadDouble("scale", v, c.Scale); }},
      {"quality", [&](const OrderedJson& v) { return ReadInt("quality", v, c.Quality); }},
      {"kbps", [&](const OrderedJson& v) { return ReadInt("kbps", v, c.Kbps); }},
      {"video", [&](const OrderedJson& v) { return ReadString("video", v, c.Video); }},
      {"audio", [&](const OrderedJson& v) { return ReadBool("audio", v, c.Audio); }},
      {"audio_source", [&](const OrderedJson& v) { return ReadString("audio_source", v, c.AudioSource); }},
      {"notice_bar", [&](const OrderedJson& v) { return ReadOptBool("notice_bar", v, c.NoticeBar); }},
      {"allow_ask", [&](const OrderedJson& v) { return ReadOptBool("allow_ask", v, c.AllowAsk); }},
      {"controller_keys", [&](const OrderedJson& v) { return ReadControllerKeys(v, c.ControllerKeys); }},
      {"eula_accepted", [&](const OrderedJson& v) { return ReadString("eula_accepted", v, c.EulaAccepted); }},
  };
  return DecodeObject(j, "agent.json", fields);
}

Result<OrderedJson> ParseText(const std::string& text) {
  try {
    return OrderedJson::parse(text);
  } catch (const std::exception& e) {
    // The decoder quotes the text it stopped in, which may be a part of the
    // token or the seed; the position is enough.
    std::string what = e.what();
    if (auto quoted = what.find("; last read: "); quoted != std::string::npos) what.erase(quoted);
    return Fail(what);
  }
}

Result<Bytes> DecodeSeed(const std::string& seed) {
  auto raw = Base64Decode(seed);
  if (!raw || raw->size() != crypto::kEd25519SeedSize) return Fail("seed must be 32 bytes of standard base64");
  return raw;
}

// Integral values are written without a fraction ("1", not "1.0").
OrderedJson NumberValue(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
  return d;
}

}  // namespace

std::string DefaultDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) return files::Join(pd, "orv-remote");
#ifdef _WIN32
  return "C:\\ProgramData\\orv-remote";
#else
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return files::Join(files::Join(home, ".config"), "orv-remote");
#endif
}

std::string Config::Serialize() const {
  OrderedJson j = OrderedJson::object();
  j["server"] = Server;
  SetIfNotEmpty(j, "server_key", ServerKey);
  SetIfNotEmpty(j, "id", ID);
  SetIfNotEmpty(j, "token", Token);
  SetIfNotEmpty(j, "name", Name);
  j["seed"] = Seed;
  j["passcode_mode"] = PasscodeMode;
  SetIfNotEmpty(j, "fixed_salt", FixedSalt);
  SetIfNotEmpty(j, "fixed_key", FixedKey);
  SetIfNotEmpty(j, "auto_rotate", AutoRotate);
  j["fps"] = FPS;
  j["scale"] = NumberValue(Scale);
  j["quality"] = Quality;
  j["kbps"] = Kbps;
  j["video"] = Video;
  j["audio"] = Audio;
  j["audio_source"] = AudioSource;
  if (NoticeBar) j["notice_bar"] = *NoticeBar;
  if (AllowAsk) j["allow_ask"] = *AllowAsk;
  if (!ControllerKeys.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& k : ControllerKeys) {
      OrderedJson e = OrderedJson::object();
      e["label"] = k.Label;
      e["pub"] = k.Pub;
      if (k.Added != 0) e["added"] = k.Added;
      list.push_back(std::move(e));
    }
    j["controller_keys"] = std::move(list);
  }
  SetIfNotEmpty(j, "eula_accepted", EulaAccepted);
  return DumpIndented(j);
}

Status Config::Save() const {
  if (path_.empty()) return Fail("save config: no path");
  std::string data = Serialize();
  std::lock_guard lock(SaveMutex());
  return files::WriteFileAtomic(path_, data, 0600);
}

Result<Bytes> Config::PrivateKey() const {
  auto seed = DecodeSeed(Seed);
  if (!seed) return Fail(seed.error());
  auto kp = crypto::Ed25519FromSeed(*seed);
  if (!kp) return Fail(kp.error());
  return kp->private_key;
}

Result<std::string> Config::PublicKeyB64() const {
  auto priv = PrivateKey();
  if (!priv) return Fail(priv.error());
  return Base64Encode(ByteView(*priv).subspan(crypto::kEd25519SeedSize));
}

Status Config::SetFixedPasscode(std::string_view passcode) {
  if (passcode.size() < kMinFixedPasscodeBytes) return Fail("fixed passcode must be at least 6 characters");
  Bytes salt = crypto::RandomBytes(kPasscodeSaltSize);
  Bytes key = DerivePasscodeKey(passcode, salt);
  FixedSalt = Base64Encode(salt);
  FixedKey = Base64Encode(key);
  return Save();
}

Result<Config> Load(const std::string& dir) {
  if (auto st = files::MakeDirs(dir, 0700); !st) return Fail(st.error());
  Config c;
  c.path_ = files::Join(dir, kFileName);

  auto text = files::ReadFile(c.path_);
  if (!text) {
    if (!Is(text.error(), files::kNotExist)) return Fail(text.error());
  } else {
    auto j = ParseText(*text);
    if (!j) return Fail(j.error().wrap(fmt::format("parse {}", c.path_)));
    if (auto st = DecodeConfig(*j, c); !st) return Fail(st.error().wrap(fmt::format("parse {}", c.path_)));
  }

  if (c.Seed.empty()) {
    auto kp = crypto::Ed25519Generate();
    c.Seed = Base64Encode(ByteView(kp.private_key).first(crypto::kEd25519SeedSize));
    if (auto st = c.Save(); !st) return Fail(st.error());
  } else if (auto seed = DecodeSeed(c.Seed); !seed) {
    // Signing with a key made from other bytes would silently change the
    // device's identity; a hand-edited seed has to be fixed or removed.
    return Fail(seed.error().wrap(fmt::format("parse {}", c.path_)));
  }

  if (c.FPS <= 0) c.FPS = kDefaultFPS;
  if (!(c.Scale > 0 && c.Scale <= 1)) c.Scale = kDefaultScale;
  if (c.Quality < 1 || c.Quality > 100) c.Quality = kDefaultQuality;
  if (c.Kbps <= 0 || c.Kbps > kMaxKbps) c.Kbps = kDefaultKbps;
  if (c.Video.empty()) c.Video = "h264";
  return c;
}

Status Shared::UpdateAndSave(const std::function<void(Config&)>& fn) {
  return TryUpdateAndSave([&](Config& c) -> Status {
    fn(c);
    return {};
  });
}

Status Shared::TryUpdateAndSave(const std::function<Status(Config&)>& fn) {
  std::lock_guard save_lock(save_mu_);
  Config copy;
  {
    std::lock_guard lock(mu_);
    copy = cfg_;
    if (auto st = fn(copy); !st) return st;
    cfg_ = copy;
  }
  return copy.Save();
}

Status Shared::Save() {
  std::lock_guard save_lock(save_mu_);
  return Snapshot().Save();
}

}  // namespace orv::config
