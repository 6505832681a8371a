/* Full-screen animation for the end-to-end benchmark.
 *
 * Every frame moves vertical stripes across the whole screen and
 * draws the frame number as a barcode along the top: 24 blocks of 40 x 60
 * pixels for the bits of the number (most significant first, white = 1)
 * followed by 24 blocks with the same bits inverted, 1920 pixels in all. The
 * inverted half lets a reader reject a picture that is not a clean frame.
 *
 * Each frame is drawn into a pixmap and copied to the window in one request,
 * so that a capture sees either the whole frame or none of it. After the
 * server has processed the copy (XSync) the program prints
 *     N T
 * with N the frame number and T the wall-clock time in microseconds
 * (CLOCK_REALTIME): the moment frame N was on the screen.
 *
 * usage: anim [fps]   (default 60)
 */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define BITS 24
#define BLOCK_W 40
#define BLOCK_H 60

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  int fps = argc > 1 ? atoi(argv[1]) : 60;
  if (fps <= 0 || fps > 240) fps = 60;
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "anim: cannot open display\n");
    return 1;
  }
  int scr = DefaultScreen(dpy);
  Window root = RootWindow(dpy, scr);
  int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  XSetWindowAttributes attrs;
  attrs.background_pixel = 0;
  attrs.override_redirect = True;
  Window win = XCreateWindow(dpy, root, 0, 0, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  Pixmap pm = XCreatePixmap(dpy, win, (unsigned)w, (unsigned)h, (unsigned)DefaultDepth(dpy, scr));
  GC gc = XCreateGC(dpy, pm, 0, NULL);
  XSync(dpy, False);

  static const unsigned long palette[] = {0x1f4e79, 0x2e75b6, 0x9dc3e6, 0xf4b183, 0xc55a11, 0x548235, 0xa9d18e, 0x7030a0};
  const int stripe = 48;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  long period_ns = 1000000000L / fps;
  for (unsigned long n = 1;; n++) {
    /* stripes moving to the right, 8 pixels a frame */
    int shift = (int)((n * 8) % (unsigned long)(stripe * 8));
    for (int x = -stripe * 8, i = 0; x < w; x += stripe, i++) {
      XSetForeground(dpy, gc, palette[i % 8]);
      XFillRectangle(dpy, pm, gc, x + shift, BLOCK_H, stripe, (unsigned)(h - BLOCK_H));
    }
    /* a box bouncing up and down, so that not every change is a shift */
    int by = BLOCK_H + (int)((n * 12) % (unsigned long)(h - BLOCK_H - 200));
    XSetForeground(dpy, gc, 0xffffff);
    XFillRectangle(dpy, pm, gc, w / 2 - 100, by, 200, 200);
    /* the barcode */
    for (int i = 0; i < 2 * BITS; i++) {
      int bit = (int)((n >> (BITS - 1 - (i % BITS))) & 1UL);
      if (i >= BITS) bit = !bit;
      XSetForeground(dpy, gc, bit ? 0xffffff : 0x000000);
      XFillRectangle(dpy, pm, gc, i * BLOCK_W, 0, BLOCK_W, BLOCK_H);
    }
    XCopyArea(dpy, pm, win, gc, 0, 0, (unsigned)w, (unsigned)h, 0, 0);
    XSync(dpy, False);
    printf("%lu %lld\n", n, now_us());

    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
}
