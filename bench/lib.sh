# Shell functions the benchmarks share; sourced, not run.

# Starts a private Xvfb (its own display number, written by Xvfb to the descriptor it is
# given) with its log in $1/xvfb.log; sets xvfb_pid and xvfb_display (":N"). Exits when
# Xvfb does not come up.
start_xvfb() {
  local dir=$1 fd number
  mkfifo "$dir/display"
  exec {fd}<>"$dir/display"
  Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 10 number <&"$fd" || { echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2; exit 1; }
  exec {fd}<&-
  xvfb_display=":$number"
}

# Makes the private folders of one run below $1: the trace's "log", and the home, settings,
# data, cache and runtime folders that private_env names.
private_folders() {
  mkdir -p "$1/log" "$1/home" "$1/config" "$1/data" "$1/cache" "$1/runtime"
  chmod 700 "$1/runtime"
}
# The environment of a run in the folders of $1 (private_folders), for env(1).
private_env() {
  printf '%s\n' "HOME=$1/home" "XDG_CONFIG_HOME=$1/config" "XDG_DATA_HOME=$1/data" \
    "XDG_CACHE_HOME=$1/cache" "XDG_RUNTIME_DIR=$1/runtime"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
