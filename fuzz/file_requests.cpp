// Messages of a viewer's "file" channel: a sequence of text requests and
// binary chunks handed to the file service, confined to a scratch folder so
// that no request touches anything else. Each input is a list of records:
// one byte (even: text, odd: binary), a two-byte big-endian length, and that
// many bytes of message (cut short at the end of the input).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/files/fake_sender.h"
#include "internal/files/files.h"

namespace {

namespace fs = std::filesystem;

// The scratch folder: a fixed name, so that the corpus can name paths in it.
// It must be a real folder of this user's, not a link planted by another.
constexpr const char* kRoot = "/tmp/orv-fuzz-files";

const std::string& Root() {
  static const std::string root = [] {
    ::mkdir(kRoot, 0700);
    struct stat st{};
    if (::lstat(kRoot, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) std::abort();
    return std::string(kRoot);
  }();
  return root;
}

bool Inside(const std::string& path) {
  const fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute()) return false;
  const std::string s = p.string();
  return s.size() > Root().size() + 1 && s.starts_with(Root() + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::files::ServiceOptions opt;
  opt.Home = Root();
  opt.Roots = [] { return std::vector<std::string>{Root()}; };
  opt.MayTouch = Inside;
  orv::files::Service svc(std::move(opt));
  const auto ch = svc.OpenChannel();
  auto out = std::make_shared<orv::files::FakeSender>();

  size_t i = 0;
  while (i + 3 <= size) {
    const bool binary = data[i] & 1;
    size_t len = (size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;
    if (binary) {
      svc.HandleBinary(ch, out, orv::ByteView(data + i, len));
    } else {
      svc.HandleText(ch, out, std::string_view(reinterpret_cast<const char*>(data + i), len));
    }
    i += len;
  }
  svc.CloseChannel(ch);
  return 0;
}
