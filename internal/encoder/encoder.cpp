#include "internal/encoder/encoder.h"

#include <mutex>
#include <set>

#include <fmt/core.h>

#include "internal/base/log.h"
#include "internal/encoder/h264.h"

namespace orv::encoder {
namespace {

struct Selection {
  std::mutex mu;
  Preference preference = Preference::Auto;
  std::string selected;
  std::set<std::string> notes;
  HardwareFactory hardware;  // tests only
};

Selection& State() {
  static Selection s;
  return s;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the valid UTF-8 sequence at s[i] (0 when invalid).
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Double-quoted text with backslash escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8Len(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

void SetPreference(std::string_view pref) {
  size_t b = 0, e = pref.size();
  while (b < e && IsSpace(static_cast<unsigned char>(pref[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(pref[e - 1]))) --e;
  std::string p(pref.substr(b, e - b));
  for (char& c : p) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Preference parsed = Preference::Auto;
  if (p == "hw") {
    parsed = Preference::Hardware;
  } else if (p == "sw") {
    parsed = Preference::Software;
  } else if (!p.empty() && p != "auto") {
    log::Infof("encoder: 不明な指定 {} を無視して auto を使う", Quote(p));
  }
  SetPreference(parsed);
}

void SetPreference(Preference pref) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.preference = pref;
}

Preference CurrentPreference() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.preference;
}

std::string_view PreferenceName(Preference p) {
  switch (p) {
    case Preference::Hardware: return "hw";
    case Preference::Software: return "sw";
    case Preference::Auto: break;
  }
  return "auto";
}

std::string preference() { return std::string(PreferenceName(CurrentPreference())); }

std::string Selected() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.selected;
}

void noteOnce(const std::string& text) {
  auto& s = State();
  {
    std::lock_guard lock(s.mu);
    if (!s.notes.insert(text).second) return;
  }
  log::Line(text);
}

namespace {

void SetSelected(std::string name) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.selected = std::move(name);
}

Result<std::unique_ptr<Encoder>> TryHardware(int width, int height, int bitrate, float fps) {
  HardwareFactory factory;
  {
    auto& s = State();
    std::lock_guard lock(s.mu);
    factory = s.hardware;
  }
  if (factory) return factory(width, height, bitrate, fps);
  return newHardware(width, height, bitrate, fps);
}

}  // namespace

Result<std::unique_ptr<Encoder>> New(int width, int height, int bitrate, float fps) {
  return New(width, height, bitrate, fps, CurrentPreference());
}

Result<std::unique_ptr<Encoder>> New(int width, int height, int bitrate, float fps, Preference pref) {
  if (pref != Preference::Software) {
    auto hw = TryHardware(width, height, bitrate, fps);
    if (hw) {
      std::string name = (*hw)->Name();
      noteOnce("encoder: hardware H.264 を使用 (" + name + ")");
      SetSelected(std::move(name));
      return hw;
    }
    if (pref == Preference::Hardware) return Fail(hw.error().wrap("hardware encoder unavailable"));
    noteOnce("encoder: hardware H.264 が使えないので openh264 を使う (" + hw.error().text() + ")");
  }
  auto sw = NewH264(width, height, bitrate, fps);
  if (!sw) return Fail(sw.error());
  noteOnce("encoder: openh264 を使用");
  SetSelected("openh264");
  return std::unique_ptr<Encoder>(std::move(*sw));
}

void SetHardwareForTest(HardwareFactory factory) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.hardware = std::move(factory);
}

void ResetSelectionForTest() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.preference = Preference::Auto;
  s.selected.clear();
  s.notes.clear();
}

}  // namespace orv::encoder
