#!/usr/bin/env bash
# Draws the product mark into icons/: a near-black rounded square (transparent
# margin of 3 px at 32 px, scaled for larger sizes), a white Z monogram and a
# green dot at the lower right. Run by hand when the mark changes; the PNGs are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
CONVERT=/usr/bin/convert
draw() {
  local size=$1 out=$2
  python3 - "$size" "$out" "$CONVERT" <<'PY'
import subprocess, sys
s = int(sys.argv[1]); out = sys.argv[2]; convert = sys.argv[3]
k = s / 32.0
m = 3 * k                      # margin
r = 7 * k                      # corner radius
# Z monogram as one filled polygon, in 32-px units, then scaled.
z = [(9,9),(23,9),(23,11.6),(13.2,21.4),(23,21.4),(23,24),(9,24),(9,21.4),(18.8,11.6),(9,11.6)]
pts = " ".join(f"{x*k:.2f},{y*k:.2f}" for x, y in z)
dot = (24.2*k, 24.2*k, 2.6*k)
cmd = [convert, "-size", f"{s}x{s}", "xc:none",
       "-fill", "#0B0B0E", "-draw", f"roundrectangle {m:.2f},{m:.2f} {s-1-m:.2f},{s-1-m:.2f} {r:.2f},{r:.2f}",
       "-fill", "#FFFFFF", "-draw", f"polygon {pts}",
       "-fill", "#22C55E", "-draw", f"circle {dot[0]:.2f},{dot[1]:.2f} {dot[0]+dot[2]:.2f},{dot[1]:.2f}",
       "-depth", "8", "-define", "png:color-type=6", out]
subprocess.run(cmd, check=True)
PY
}
draw 32 icons/32x32.png
draw 64 icons/64x64.png
draw 128 icons/128x128.png
draw 512 icons/icon.png
