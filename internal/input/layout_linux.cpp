// The keyboard layout of the X desktop, from the XKB rules names the layout
// was set with and the name of the active group.
#include "internal/input/input.h"
#include "internal/input/layout.h"

#include <string>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>

#include "internal/x11/display.h"

#undef Status

namespace orv::input {
namespace {

// The layout field of _XKB_RULES_NAMES: rules, model, layout, variant and
// options, each ended by a NUL.
std::string RulesLayouts(Display* d) {
  Atom prop = XInternAtom(d, "_XKB_RULES_NAMES", True);
  if (prop == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_STRING, &type, &format, &items, &after,
                         &data) != Success ||
      data == nullptr) {
    return "";
  }
  std::string all(reinterpret_cast<char*>(data), format == 8 ? items : 0);
  XFree(data);
  size_t pos = 0;
  for (int field = 0; field < 2; ++field) {
    pos = all.find('\0', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  size_t end = all.find('\0', pos);
  return all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

std::string KeyboardLayout() {
  auto x = x11::Connection::Open("", "input");
  if (!x) return "us";
  Display* d = (*x)->get();
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return "us";
  int group = 0;
  XkbStateRec st{};
  if (XkbGetState(d, XkbUseCoreKbd, &st) == Success) group = st.group;
  std::string group_name;
  if (XkbDescPtr desc = XkbAllocKeyboard()) {
    if (XkbGetNames(d, XkbGroupNamesMask, desc) == Success && desc->names != nullptr && group >= 0 &&
        group < XkbNumKbdGroups && desc->names->groups[group] != None) {
      if (char* name = XGetAtomName(d, desc->names->groups[group])) {
        group_name = name;
        XFree(name);
      }
    }
    XkbFreeKeyboard(desc, 0, True);
  }
  return IsJapaneseLayout(RulesLayouts(d), group, group_name) ? "jis" : "us";
}

std::string KeyboardLayoutName() {
  if (KeyboardLayout() == "jis") return "日本語";
  return PreferredLanguageTag();
}

}  // namespace orv::input
