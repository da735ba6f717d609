#!/bin/sh
# Takes the trace picture of docs/traces.md: kestrumctl monitor records two virtual modules whose
# inputs change on their own (261 is unplugged and plugged in again on the way), and
# GTKWave shows the trace under Xvfb. Writes docs/trace.png (and keeps docs/trace.vcd).
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j "$(kestrum_jobs)" --target kestrumctl
mkdir -p docs
work=$(mktemp -d)
xvfb_pid=""
gtkwave_pid=""
cleanup() {
    [ -n "$gtkwave_pid" ] && kill "$gtkwave_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A counting pattern on 261, a few steps on 289, and an unplug of 261 in the middle.
steps="0x01@100,0x02@100,0x03@100,289:0x80@50,0x04@50,0x05@100,289:0xC0@100,unplug@100,plug@300"
steps="$steps,0x06@100,0x07@100,289:0x40@50,0x08@50,0x09@100,289:0x00@100"
build/native/tools/kestrumctl/kestrumctl --simulate=261,289 --simulate-inputs="$steps" \
    monitor --vcd docs/trace.vcd --count 12 --timeout 10000 >/dev/null

# Which wires to show, and the window's size and place.
cat >"$work/trace.gtkw" <<GTKW
[dumpfile] "$(pwd)/docs/trace.vcd"
[size] 1000 640
[pos] 0 0
[treeopen] m261.
[treeopen] m289.
@28
m261.m261_in0
m261.m261_in1
m261.m261_in2
m261.m261_in3
m261.m261_status0
m289.m289_in6
m289.m289_in7
GTKW
printf 'gtkwave::/Time/Zoom/Zoom_Best_Fit\n' >"$work/zoom.tcl"

display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 1000x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
DISPLAY=$display HOME=$work gtkwave --rcvar "hier_max_level 2" -S "$work/zoom.tcl" docs/trace.vcd "$work/trace.gtkw" >/dev/null 2>&1 &
gtkwave_pid=$!
sleep 4
DISPLAY=$display import -window root docs/trace.png
echo "docs/trace.png written"
