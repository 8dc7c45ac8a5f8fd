#!/usr/bin/env bash
# Start-up benchmark: time from process start to the mapped window titled "ZORVA", and
# to the first frame of it that shows the splash's content, for the real app (A) and for
# a minimal WebKitGTK program showing the same splash page (B).
#
# Both are started by the same small X11 watcher (compiled here from C): it subscribes to
# the root window's structure events, takes the clock, forks and execs the program, and
# notes the first MapNotify of a top-level window named "ZORVA" (or the name arriving
# later on an already-viewable window). From then on it follows the window's drawing
# (X DAMAGE events) and, after each, looks at the window's pixels: the clock stops when
# the splash's logo is on screen. It then sends SIGTERM, waits, and
# reaps every descendant (it is their subreaper), killing stragglers. Event-driven rather
# than polled, so there is no sampling error, and the very same code path measures both
# programs.
#
# Everything runs on a private Xvfb (free display number from -displayfd) and a private
# session bus (dbus-run-session). Runs alternate A/B (and swap the order every other
# pair), after warm-up runs of each. Each run gets a fresh HOME (and XDG folders under
# it), for both programs alike, so neither profits from caches left by an earlier run.
#
#   bash bench/startup.sh            # after dev/build.sh
#   RUNS=15 WARMUP=2 bash bench/startup.sh
#   KEEP_WORK=1 bash bench/startup.sh   # keep the programs' and the watcher's logs
#
#   RUNS=2 WARMUP=0 bash bench/startup.sh   # the short mode CI runs: it only has to measure
#
# Exit status: 0 when both medians were measured (whatever the ratio: this is a
# measurement, not a test); non-zero when something could not be measured.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-11}
WARMUP=${WARMUP:-1}
TIMEOUT_MS=${TIMEOUT_MS:-30000}
GOAL=${GOAL:-1.05}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
APP=$BUILD_DIR/zorva-app
BASE=$BUILD_DIR/bench/bench_minimal_webview
PAGE=$ROOT/dist/index.html

die() { echo "startup: $*" >&2; exit 2; }

# ---------------------------------------------------------------------------------------
# Outer stage: private X server, then re-enter this script under a private session bus.
# ---------------------------------------------------------------------------------------
if [[ "${ZORVA_BENCH_STAGE:-}" != inner ]]; then
  for tool in Xvfb dbus-run-session cc; do
    command -v "$tool" >/dev/null || die "'$tool' is needed but not installed"
  done
  [[ -x $APP ]] || die "$APP is missing: run dev/build.sh first"
  [[ -x $BASE ]] || die "$BASE is missing: run dev/build.sh first"
  [[ -f $PAGE ]] || die "$PAGE is missing"

  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorva-startup.XXXXXX")
  XVFB_PID=""
  INNER_PID=""
  cleanup() {
    trap - EXIT INT TERM HUP
    if [[ -n $INNER_PID ]]; then
      kill -TERM -- "-$INNER_PID" 2>/dev/null || true
      wait "$INNER_PID" 2>/dev/null || true
      # The watcher needs a moment to end what it measured; then nothing may remain.
      for _ in $(seq 150); do
        kill -0 -- "-$INNER_PID" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL -- "-$INNER_PID" 2>/dev/null || true
    fi
    if [[ -n $XVFB_PID ]] && kill -0 "$XVFB_PID" 2>/dev/null; then
      kill -TERM "$XVFB_PID" 2>/dev/null || true
      wait "$XVFB_PID" 2>/dev/null || true
    fi
    if [[ ${KEEP_WORK:-0} == 1 ]]; then
      echo "startup: logs kept in $WORK" >&2
    else
      rm -rf "$WORK"
    fi
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP

  # -displayfd lets the server pick a free display number and tell us which one.
  mkfifo "$WORK/displayfd"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp \
    3>"$WORK/displayfd" >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  DISPLAY_NUM=""
  read -r -t 15 DISPLAY_NUM <"$WORK/displayfd" || true
  [[ -n $DISPLAY_NUM ]] || { cat "$WORK/xvfb.log" >&2; die "Xvfb did not start"; }

  # Its own process group (setsid), so that cleanup reaches the bus daemon, the inner
  # shell and the watcher with one signal; the measured programs get groups of their
  # own from the watcher, which ends them itself.
  # The bus and the services it starts (the accessibility bus) get a home of their own
  # and their chatter goes to a log; the inner stage takes our stdout and stderr back
  # from fds 5 and 4.
  mkdir -p "$WORK/bus-home"
  ZORVA_BENCH_STAGE=inner ZORVA_BENCH_WORK=$WORK DISPLAY=":$DISPLAY_NUM" HOME="$WORK/bus-home" \
    setsid -w dbus-run-session -- bash "$0" "$@" 4>&2 5>&1 >"$WORK/bus.log" 2>&1 &
  INNER_PID=$!
  rc=0
  wait "$INNER_PID" || rc=$?
  exit "$rc"
fi

# ---------------------------------------------------------------------------------------
# Inner stage: on the private display and bus.
# ---------------------------------------------------------------------------------------
WORK=${ZORVA_BENCH_WORK:?}
exec 1>&5 2>&4 4>&- 5>&-
WATCHER=$WORK/map_watch
# The watcher ends the program it measured, also when it is itself interrupted.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

cat >"$WORK/map_watch.c" <<'EOF'
/* map_watch TIMEOUT_MS LOGFILE PROGRAM [ARGS...]
 * Prints two figures, in milliseconds from just before fork(): the moment a top-level
 * window titled "ZORVA" is viewable, and the moment its first frame with the splash's
 * content is on screen (see splash_drawn). Then ends the program (SIGTERM, wait, then
 * its process group). Exit 0 measured, 3 timed out, 4 program ended first, 5
 * interrupted (the program is ended all the same), 2 other failure. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *kTitle = "ZORVA";
static Atom net_wm_name, utf8_string;
static volatile sig_atomic_t interrupted;

static void on_signal(int sig) { interrupted = sig; }

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Windows may vanish between an event and our query: ignore such errors. */
static int ignore_errors(Display *d, XErrorEvent *e) { (void)d; (void)e; return 0; }

static int title_matches(Display *d, Window w) {
  int match = 0;
  Atom type; int format; unsigned long n, after; unsigned char *data = NULL;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 64, False, utf8_string, &type, &format,
                         &n, &after, &data) == Success && data) {
    match = type == utf8_string && format == 8 && n == strlen(kTitle) &&
            memcmp(data, kTitle, n) == 0;
    XFree(data);
    if (match) return 1;
  }
  char *name = NULL;
  if (XFetchName(d, w, &name) && name) {
    match = strcmp(name, kTitle) == 0;
    XFree(name);
  }
  return match;
}

/* The splash's mark: the filled circle of its logo, in the dark scheme's colour or
 * the light one's. A window that is only mapped, or painted with its background, holds
 * none of it; a few dozen pixels of it mean the page's content has been drawn. */
static const unsigned long kMarks[] = {0x34d399, 0x059669};
enum { kMarkPixels = 20 };

static int near(unsigned long a, unsigned long b) {
  for (int shift = 0; shift < 24; shift += 8) {
    long d = (long)((a >> shift) & 0xff) - (long)((b >> shift) & 0xff);
    if (d < -6 || d > 6) return 0;
  }
  return 1;
}

static int splash_drawn(Display *d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  XImage *img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  int found = 0;
  for (int y = 0; y < a.height && found < kMarkPixels; y++) {
    for (int x = 0; x < a.width && found < kMarkPixels; x++) {
      unsigned long p = XGetPixel(img, x, y) & 0xffffff;
      for (size_t m = 0; m < sizeof kMarks / sizeof kMarks[0]; m++) {
        if (near(p, kMarks[m])) { found++; break; }
      }
    }
  }
  XDestroyImage(img);
  return found >= kMarkPixels;
}

static int viewable(Display *d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

static int any_viewable_match(Display *d, Window root) {
  Window r, p, *kids = NULL; unsigned int n = 0; int found = 0;
  if (!XQueryTree(d, root, &r, &p, &kids, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; i++)
    found = viewable(d, kids[i]) && title_matches(d, kids[i]);
  if (kids) XFree(kids);
  return found;
}

/* SIGTERM, wait up to 10 s (then SIGKILL). As a subreaper we inherit whatever the
 * program left (its web and network processes): wait until every descendant is
 * reaped, and after 3 s kill its process group. Reaping them ourselves also means a
 * slow init cannot keep zombies around that look like live processes. */
static void stop_child(pid_t pid, int leader_done) {
  int status;
  double started = now_ms();
  if (!leader_done) kill(pid, SIGTERM);
  int group_killed = 0;
  for (;;) {
    pid_t got = waitpid(-1, &status, WNOHANG);
    if (got == pid) leader_done = 1;
    if (got < 0 && errno == ECHILD) break;
    if (got > 0) continue;
    double spent = now_ms() - started;
    if (!leader_done && spent > 10000) {
      fprintf(stderr, "map_watch: %d ignored SIGTERM; killing it\n", pid);
      kill(pid, SIGKILL);
    }
    if (leader_done && !group_killed && spent > 3000) {
      fprintf(stderr, "map_watch: children of %d outlived it; killing its group\n", pid);
      kill(-pid, SIGKILL);
      group_killed = 1;
    }
    if (spent > 20000) {
      fprintf(stderr, "map_watch: giving up on the descendants of %d\n", pid);
      break;
    }
    usleep(2000);
  }
  fprintf(stderr, "map_watch: %d and its descendants ended in %.0f ms\n", pid,
          now_ms() - started);
}

int main(int argc, char **argv) {
  if (argc < 4) { fprintf(stderr, "usage: map_watch TIMEOUT_MS LOGFILE PROGRAM [ARGS...]\n"); return 2; }
  double timeout = atof(argv[1]);
  Display *d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "map_watch: cannot open display\n"); return 2; }
  XSetErrorHandler(ignore_errors);
  net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  utf8_string = XInternAtom(d, "UTF8_STRING", False);
  Window root = DefaultRootWindow(d);
  int damage_event, damage_error;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
    fprintf(stderr, "map_watch: the X server has no DAMAGE extension\n");
    return 2;
  }
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  if (any_viewable_match(d, root)) {
    fprintf(stderr, "map_watch: a window titled %s is already on the display\n", kTitle);
    return 2;
  }

  /* No SA_RESTART: a signal breaks select() so the program is ended before we go. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);

  prctl(PR_SET_CHILD_SUBREAPER, 1);

  double t0 = now_ms();
  pid_t pid = fork();
  if (pid < 0) { perror("fork"); return 2; }
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    setpgid(0, 0);
    close(ConnectionNumber(d));
    int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) { dup2(log, 1); dup2(log, 2); }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  setpgid(pid, pid);
  fprintf(stderr, "map_watch: pid %d\n", pid);

  int fd = ConnectionNumber(d), rc = 3;
  double mapped = 0, drawn = 0;
  Window shown = 0;
  Damage damage = 0;
  for (;;) {
    int damaged = 0;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      Window w = 0;
      if (ev.type == damage_event + XDamageNotify) {
        damaged = 1;
        continue;
      }
      if (ev.type == CreateNotify && ev.xcreatewindow.parent == root) {
        /* The title may come after the map: watch the name properties too. */
        XSelectInput(d, ev.xcreatewindow.window, PropertyChangeMask);
      } else if (ev.type == MapNotify && ev.xmap.event == root) {
        w = ev.xmap.window;
      } else if (ev.type == PropertyNotify &&
                 (ev.xproperty.atom == net_wm_name || ev.xproperty.atom == XA_WM_NAME)) {
        w = ev.xproperty.window;
      }
      if (!shown && w && title_matches(d, w) && viewable(d, w)) {
        mapped = now_ms() - t0;
        shown = w;
        /* From now on every drawing into the window is reported; what was drawn
         * before the damage object existed is looked at once right away. */
        damage = XDamageCreate(d, shown, XDamageReportNonEmpty);
        damaged = 1;
      }
    }
    if (shown && damaged) {
      if (damage) XDamageSubtract(d, damage, None, None);
      if (splash_drawn(d, shown)) {
        drawn = now_ms() - t0;
        rc = 0;
        goto done;
      }
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "map_watch: %s ended before its splash was drawn (status %d)\n",
              argv[3], status);
      stop_child(pid, 1);
      return 4;
    }
    if (interrupted) { rc = 5; break; }
    double left = t0 + timeout - now_ms();
    if (left <= 0) { fprintf(stderr, "map_watch: timed out\n"); break; }
    if (left > 20) left = 20; /* wake up now and then to notice an early exit */
    fd_set fds; FD_ZERO(&fds); FD_SET(fd, &fds);
    struct timeval tv = {0, (long)(left * 1000)};
    select(fd + 1, &fds, NULL, NULL, &tv);
  }
done:
  if (damage) XDamageDestroy(d, damage);
  stop_child(pid, 0);
  if (rc == 0) printf("%.1f %.1f\n", mapped, drawn);
  XCloseDisplay(d);
  return rc;
}
EOF
cc -O2 -std=c11 -Wall -Wextra -o "$WATCHER" "$WORK/map_watch.c" -lXdamage -lX11 \
  || die "could not compile the X11 watcher (libx11-dev and libxdamage-dev needed)"

# One measured run. $1: a (app) or b (baseline), $2: label for the logs.
# Prints the milliseconds, or fails.
run_once() {
  local which=$1 tag=$2 home
  home=$(mktemp -d "$WORK/home.XXXXXX")
  local -a env_common=(HOME="$home" XDG_CONFIG_HOME="$home/.config"
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share"
    XDG_STATE_HOME="$home/.local/state")
  local -a cmd
  if [[ $which == a ]]; then
    # An empty ZORVA_SOURCE: no companion server starts, the splash is what maps.
    mkdir -p "$home/no-server"
    cmd=(env "${env_common[@]}" ZORVA_SOURCE="$home/no-server" "$APP")
  else
    cmd=(env "${env_common[@]}" "$BASE" "$PAGE")
  fi
  local out rc=0
  out=$("$WATCHER" "$TIMEOUT_MS" "$WORK/$tag.log" "${cmd[@]}" 2>>"$WORK/watch.log") || rc=$?
  rm -rf "$home"
  if [[ $rc -ne 0 || -z $out ]]; then
    echo "startup: run $tag could not be measured (watcher status $rc)" >&2
    tail -n 5 "$WORK/watch.log" >&2 || true
    if [[ -s "$WORK/$tag.log" ]]; then
      echo "--- output of $tag ---" >&2
      tail -n 20 "$WORK/$tag.log" >&2
    fi
    return 1
  fi
  echo "$out"
}

median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

for ((i = 1; i <= WARMUP; i++)); do
  run_once a "warm-a$i" >/dev/null || exit 3
  run_once b "warm-b$i" >/dev/null || exit 3
done

app_map=() app_drawn=() base_map=() base_drawn=()
for ((i = 1; i <= RUNS; i++)); do
  # Swap the order every other pair so neither side always runs second.
  if ((i % 2)); then order=(a b); else order=(b a); fi
  for which in "${order[@]}"; do
    t=$(run_once "$which" "$which$i") || exit 3
    read -r map drawn <<<"$t"
    if [[ $which == a ]]; then
      app_map+=("$map") app_drawn+=("$drawn")
    else
      base_map+=("$map") base_drawn+=("$drawn")
    fi
  done
done

# figure LABEL APP_TIMES BASE_TIMES: the runs, the best runs (the least disturbed by
# other load on the machine, a hint) and the medians, which remain the figure.
figure() {
  local label=$1 a=$2 b=$3
  echo "startup: $label: app runs (ms): $a"
  echo "startup: $label: baseline runs (ms): $b"
  local a_med b_med a_min b_min
  a_med=$(tr ' ' '\n' <<<"$a" | median)
  b_med=$(tr ' ' '\n' <<<"$b" | median)
  a_min=$(tr ' ' '\n' <<<"$a" | sort -n | head -n1)
  b_min=$(tr ' ' '\n' <<<"$b" | sort -n | head -n1)
  awk -v l="$label" -v a="$a_min" -v b="$b_min" 'BEGIN {
    printf "startup: %s: best runs: app %.0f ms, baseline %.0f ms, ratio %.2f\n", l, a, b, a / b }'
  awk -v l="$label" -v a="$a_med" -v b="$b_med" -v g="$GOAL" 'BEGIN {
    printf "startup: %s: app median %.0f ms, baseline median %.0f ms, ratio %.2f (goal <= %s)\n",
           l, a, b, a / b, g }'
}
figure "window mapped" "${app_map[*]}" "${base_map[*]}"
figure "splash drawn" "${app_drawn[*]}" "${base_drawn[*]}"
exit 0
