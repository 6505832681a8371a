/* An X client that writes down the text typed into it, the way ordinary
 * Xlib applications read keys: it takes MappingNotify in with
 * XRefreshKeyboardMapping and turns each KeyPress into a keysym with
 * XLookupString, at the time it reads the event, then into UTF-8.
 *
 * stdout: "ready" once its window is mapped and has the keyboard focus,
 * then the UTF-8 of every character typed, flushed after each one. Return
 * gives "\n", Tab "\t"; keys that type no character give nothing.
 *
 * Argument: microseconds to spend on each key event before the next one is
 * read (default 0), to play an application that is busy while keys arrive.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int ignore_error(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

/* The character a keysym stands for; -1 for none. */
static long codepoint(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return (long)sym;
  if ((sym & 0xff000000UL) == 0x01000000UL) return (long)(sym & 0x00ffffffUL);
  switch (sym) {
    case XK_Return:
    case XK_KP_Enter:
      return '\n';
    case XK_Tab:
      return '\t';
    default:
      return -1;
  }
}

static void put_utf8(long cp) {
  unsigned char b[4];
  int n = 0;
  if (cp < 0x80) {
    b[n++] = (unsigned char)cp;
  } else if (cp < 0x800) {
    b[n++] = (unsigned char)(0xc0 | (cp >> 6));
    b[n++] = (unsigned char)(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    b[n++] = (unsigned char)(0xe0 | (cp >> 12));
    b[n++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3f));
    b[n++] = (unsigned char)(0x80 | (cp & 0x3f));
  } else {
    b[n++] = (unsigned char)(0xf0 | (cp >> 18));
    b[n++] = (unsigned char)(0x80 | ((cp >> 12) & 0x3f));
    b[n++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3f));
    b[n++] = (unsigned char)(0x80 | (cp & 0x3f));
  }
  fwrite(b, 1, (size_t)n, stdout);
  fflush(stdout);
}

int main(int argc, char **argv) {
  long busy_us = argc > 1 ? atol(argv[1]) : 0;
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "textsink: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask;
  Window w = XCreateWindow(dpy, root, 0, 0, 320, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(dpy, w);
  XFlush(dpy);
  int focused = 0;
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    switch (e.type) {
      case MapNotify:
        XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
        XFlush(dpy);
        break;
      case FocusIn:
        if (!focused) {
          focused = 1;
          fputs("ready\n", stdout);
          fflush(stdout);
        }
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case KeyPress: {
        if (busy_us > 0) usleep((useconds_t)busy_us);
        KeySym sym = NoSymbol;
        char buf[64];
        XLookupString(&e.xkey, buf, sizeof buf, &sym, NULL);
        long cp = codepoint(sym);
        if (cp >= 0) put_utf8(cp);
        break;
      }
      case KeyRelease:
        if (busy_us > 0) usleep((useconds_t)busy_us);
        break;
      default:
        break;
    }
  }
}
