/* A full-screen X window for the end-to-end tests: it keeps the keyboard
 * focus, reports what reaches it and answers questions about the pointer.
 *
 * stdout, one line per event:
 *   ready W H                      the window is mapped and focused
 *   key SYM CP                     a key press: keysym (hex) and the character
 *                                  it types (decimal code point, -1 for none)
 *   button N DOWN X Y              a button press (DOWN 1) or release (0) at
 *                                  root coordinates
 *   pointer X Y                    the answer to "pointer"
 * stdin: "pointer" asks for the pointer position, "quit" ends.
 *
 * A small bar moves across the window ten times a second, so that the screen
 * keeps changing and video keeps flowing.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

static int ignore_error(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static long codepoint(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return (long)sym;
  if ((sym & 0xff000000UL) == 0x01000000UL) return (long)(sym & 0x00ffffffUL);
  switch (sym) {
    case XK_Return: case XK_KP_Enter: return '\n';
    case XK_Tab: return '\t';
    case XK_BackSpace: return 8;
    default: return -1;
  }
}

static long now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xsink: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  int scr = DefaultScreen(dpy);
  Window root = RootWindow(dpy, scr);
  int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  XSetWindowAttributes attrs;
  attrs.background_pixel = 0xe8ecf0;
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                     ExposureMask;
  Window win = XCreateWindow(dpy, root, 0, 0, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XStoreName(dpy, win, "orv-e2e-sink");
  GC gc = XCreateGC(dpy, win, 0, NULL);
  XMapRaised(dpy, win);
  XFlush(dpy);

  int fd = ConnectionNumber(dpy);
  int bar = 0;
  long next_tick = now_ms();
  int stdin_open = 1;
  char line[256];
  size_t line_len = 0;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case MapNotify:
          XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
          XSync(dpy, False);
          printf("ready %d %d\n", w, h);
          break;
        case MappingNotify:
          /* Text is typed through keys whose keysyms change on the fly. */
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress: {
          char buf[32];
          KeySym sym = NoSymbol;
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, NULL);
          printf("key %lx %ld\n", (unsigned long)sym, codepoint(sym));
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          printf("button %u %d %d %d\n", ev.xbutton.button, ev.type == ButtonPress, ev.xbutton.x_root,
                 ev.xbutton.y_root);
          break;
        default:
          break;
      }
    }
    long now = now_ms();
    if (now >= next_tick) {
      XClearArea(dpy, win, bar, h / 2 - 40, 60, 80, False);
      bar = (bar + 24) % (w - 60);
      XSetForeground(dpy, gc, 0x2a6fdb);
      XFillRectangle(dpy, win, gc, bar, h / 2 - 40, 60, 80);
      XFlush(dpy);
      next_tick = now + 100;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    if (stdin_open) FD_SET(0, &rd);
    long wait = next_tick - now_ms();
    if (wait < 0) wait = 0;
    struct timeval tv = {wait / 1000, (wait % 1000) * 1000};
    int n = select(fd + 1, &rd, NULL, NULL, &tv);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0 && stdin_open && FD_ISSET(0, &rd)) {
      char c;
      ssize_t got = read(0, &c, 1);
      if (got <= 0) {
        stdin_open = 0;
        return 0; /* the test ended */
      }
      if (c != '\n') {
        if (line_len + 1 < sizeof line) line[line_len++] = c;
        continue;
      }
      line[line_len] = 0;
      line_len = 0;
      if (strcmp(line, "quit") == 0) return 0;
      if (strcmp(line, "pointer") == 0) {
        Window r, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
        printf("pointer %d %d\n", rx, ry);
      }
    }
  }
}
