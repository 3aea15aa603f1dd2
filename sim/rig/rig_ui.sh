# Shell helpers that operate OradelLIBS on an X display as a person would: type into the
# parameter fields, press the start button, answer the message boxes, take a screenshot.
# Source this file from bash. Every wait has a deadline; the functions return non-zero
# (with a message on stderr) when it passes. Needs xdotool and ImageMagick's import.

RIG_UI_WINDOW_TITLE='OradelLIBS光谱分析系统'

# Centres of the controls in window coordinates: the form places every widget at a fixed
# position (panel at 20,20; its group boxes at 20,20 and 20,200; the start and stop buttons
# side by side at 20,710 and 140,710). The panel stays at the window's top left at any window
# size; a window lower than the panel scrolls it, and rig_ui_click_control scrolls it to show
# the control first, so these hold for every window from the smallest the program supports
# (1280 x 720) up.
RIG_UI_INTEGRATION_TIME=(185 85)   # the spin box's text, left of its arrows
RIG_UI_COLLECTIONS=(205 125)
RIG_UI_MAX_ELEVATION=(205 295)
RIG_UI_MAX_DEPRESSION=(205 335)
RIG_UI_ROTATION_ANGLE=(205 375)
RIG_UI_START_BUTTON=(95 750)
RIG_UI_STOP_BUTTON=(215 750)
# The control panel: its margin to the window's edges, its width and its height.
RIG_UI_PANEL=(20 271 971)
# The size of the virtual display rig_ui_start_xvfb starts (the program's window fills a smaller
# screen than its form's 1920 x 1080 and opens at the form's size on a larger one).
RIG_UI_SCREEN=${RIG_UI_SCREEN:-1920x1080}
# The plot area inside its frame, left of the 330 px analysis strip (and its 10 px gap), in a
# window of the form's size.
RIG_UI_PLOT_GEOMETRY='1231x881+320+100'

rig_ui_fail() {
  echo "rig-ui: $*" >&2
  return 1
}

# Gives the programs started from here a UTF-8 locale when the current one has another
# character set (a fresh system has no locale configured): a program writes its window titles,
# which the functions below search for, in the encoding of its locale.
rig_ui_utf8_locale() {
  case "$(locale charmap 2>/dev/null)" in
    UTF-8 | utf8) ;;
    *) export LC_ALL=C.UTF-8 ;;
  esac
}

# True when an X display is set and answers.
rig_ui_display_reachable() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1
}

# Starts a virtual X server of RIG_UI_SCREEN's size and exports DISPLAY. Sets RIG_UI_XVFB_PID.
rig_ui_start_xvfb() {
  local dir display_file deadline
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-ui-xvfb.XXXXXX") || return 1
  display_file="$dir/display"
  : >"$display_file"
  Xvfb -displayfd 9 -screen 0 "${RIG_UI_SCREEN}x24" -nolisten tcp 9>"$display_file" >"$dir/xvfb.log" 2>&1 &
  RIG_UI_XVFB_PID=$!
  deadline=$((SECONDS + 15))
  while [ ! -s "$display_file" ] || ! grep -q '^[0-9][0-9]*$' "$display_file"; do
    if ! kill -0 "$RIG_UI_XVFB_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      cat "$dir/xvfb.log" >&2
      rm -rf "$dir"
      rig_ui_fail "the virtual X server did not start"
      return 1
    fi
    sleep 0.05
  done
  export DISPLAY=":$(head -n1 "$display_file")"
  # Programs started from here must draw on this display, whatever platform the caller chose,
  # with titles the search can read.
  export QT_QPA_PLATFORM=xcb
  rig_ui_utf8_locale
  rm -rf "$dir"
}

rig_ui_stop_xvfb() {
  if [ -n "${RIG_UI_XVFB_PID:-}" ]; then
    kill "$RIG_UI_XVFB_PID" 2>/dev/null
    wait "$RIG_UI_XVFB_PID" 2>/dev/null
    RIG_UI_XVFB_PID=
  fi
}

# Prints the id of the visible window titled exactly TITLE; waits up to TIMEOUT seconds.
rig_ui_wait_for_window() {
  local title=$1 timeout=$2 deadline id
  deadline=$((SECONDS + timeout))
  while :; do
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    [ $SECONDS -lt $deadline ] || { rig_ui_fail "no window \"$title\" within ${timeout} s"; return 1; }
    sleep 0.1
  done
}

# Wall-clock time at which process PID started (to the kernel's clock tick).
rig_ui_process_start_epoch() {
  local now uptime start
  now=$EPOCHREALTIME
  uptime=$(cut -d' ' -f1 /proc/uptime)
  start=$(sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $20 }')
  awk -v n="$now" -v u="$uptime" -v s="$start" -v t="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", n - (u - s / t) }'
}

# Waits up to 60 s for the program's window while the launcher LAUNCHER (whose output goes to
# LOG) runs, then sets rig_ui_window_seconds to the seconds from the program's start to the map
# of its window. WHAT names the start-up in a failure. One X client (xev) reports the maps as
# they happen: polling the display with a new process every few milliseconds would slow down
# the very start-up it times.
rig_ui_time_to_window() {
  local launcher=$1 log=$2 what=$3 window= shown= started deadline line id maps
  coproc RIG_UI_MAPS { exec stdbuf -oL xev -root -event substructure 2>/dev/null; }
  maps=$RIG_UI_MAPS_PID
  # A window mapped before the watcher listened is only seen here (and timed late).
  window=$(xdotool search --onlyvisible --name "^${RIG_UI_WINDOW_TITLE}\$" 2>/dev/null | head -n1) || true
  [ -z "$window" ] || shown=$EPOCHREALTIME
  deadline=$((SECONDS + 60))
  while [ -z "$window" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$launcher" 2>/dev/null || ! kill -0 "$maps" 2>/dev/null; then
      kill "$maps" 2>/dev/null || true
      if ! kill -0 "$launcher" 2>/dev/null; then echo "the program ended" >&2; else echo "no window $what" >&2; fi
      tail -n 20 "$log" >&2
      return 1
    fi
    IFS= read -r -t 0.5 line <&"${RIG_UI_MAPS[0]}" || continue
    [[ $line == MapNotify* ]] || continue
    shown=$EPOCHREALTIME
    # The mapped window is named on the event's second line: "event 0x.., window 0x.., override NO".
    IFS= read -r -t 5 line <&"${RIG_UI_MAPS[0]}" || continue
    id=$(sed -n 's/.* window \(0x[0-9a-f]*\), override NO.*/\1/p' <<<"$line")
    if [ -n "$id" ] && [ "$(xdotool getwindowname "$((id))" 2>/dev/null)" = "$RIG_UI_WINDOW_TITLE" ]; then
      window=$((id))
    fi
  done
  kill "$maps" 2>/dev/null || true
  wait "$maps" 2>/dev/null || true
  started=$(rig_ui_process_start_epoch "$(xdotool getwindowpid "$window")")
  rig_ui_window_seconds=$(awk -v a="$started" -v b="$shown" 'BEGIN { printf "%.3f", b - a }')
}

# True while a visible window titled exactly TITLE exists.
rig_ui_window_shown() {
  [ -n "$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)" ]
}

# Waits until the log file LOG holds a line containing TEXT; up to TIMEOUT seconds. When PID
# is given, gives up as soon as that process is gone.
rig_ui_wait_for_log() {
  local log=$1 text=$2 timeout=$3 pid=${4:-} deadline
  deadline=$((SECONDS + timeout))
  until grep -qF -- "$text" "$log" 2>/dev/null; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -qF -- "$text" "$log" 2>/dev/null && return 0
      rig_ui_fail "the program ended before logging \"$text\""
      return 1
    fi
    [ $SECONDS -lt $deadline ] || { rig_ui_fail "no \"$text\" in $log within ${timeout} s"; return 1; }
    sleep 0.05
  done
}

# Prints the height of window WIN in pixels.
rig_ui_window_height() {
  xdotool getwindowgeometry --shell "$1" | sed -n 's/^HEIGHT=//p'
}

# Clicks the control of the panel whose centre the form puts at X Y of window WIN. In a window
# too low for the whole panel, the program shrinks the panel's rows to fit, down to 60 % of the
# form's heights; lower still, the panel is first scrolled to its top for a control the top
# part shows, else to its end, by the wheel over its scroll bar (nothing under the pointer
# moves or takes the wheel's turns as input there).
rig_ui_click_control() {
  local win=$1 x=$2 y=$3 margin=${RIG_UI_PANEL[0]} width=${RIG_UI_PANEL[1]} panel=${RIG_UI_PANEL[2]}
  local height shown offset=0 wheel scaled
  height=$(rig_ui_window_height "$win")
  [ -n "$height" ] || { rig_ui_fail "window $win has no geometry"; return 1; }
  shown=$((height - 2 * margin))
  if [ "$shown" -lt "$panel" ]; then
    scaled=$(awk -v s="$shown" -v p="$panel" 'BEGIN { f = s / p; if (f < 0.6) f = 0.6; printf "%d", p * f + 0.5 }')
    y=$(awk -v y="$y" -v m="$margin" -v s="$scaled" -v p="$panel" 'BEGIN { printf "%d", m + (y - m) * s / p + 0.5 }')
    panel=$scaled
  fi
  if [ "$shown" -lt "$panel" ]; then
    # 20 px below the centre: the lower half of a field or a button is in view as well.
    if [ $((y + 20)) -le $((margin + shown)) ]; then
      wheel=4
    else
      wheel=5
      offset=$((panel - shown))
    fi
    xdotool mousemove --window "$win" $((margin + width + 5)) $((margin + shown / 2)) \
      click --repeat 60 --delay 5 "$wheel" || return 1
  fi
  xdotool mousemove --window "$win" "$x" $((y - offset)) click 1
}

# Clicks into the field at X Y of window WIN, selects what it holds and types TEXT.
rig_ui_set_field() {
  local win=$1 x=$2 y=$3 text=$4
  rig_ui_click_control "$win" "$x" "$y" &&
    xdotool key --clearmodifiers ctrl+a &&
    xdotool type --delay 15 -- "$text"
}

# Enters a sweep: integration time, acquisitions per angle, maximum elevation, maximum
# depression and stepping angle, in the window WIN.
rig_ui_set_sweep() {
  local win=$1
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
  rig_ui_set_field "$win" "${RIG_UI_INTEGRATION_TIME[@]}" "$2" &&
    rig_ui_set_field "$win" "${RIG_UI_COLLECTIONS[@]}" "$3" &&
    rig_ui_set_field "$win" "${RIG_UI_MAX_ELEVATION[@]}" "$4" &&
    rig_ui_set_field "$win" "${RIG_UI_MAX_DEPRESSION[@]}" "$5" &&
    rig_ui_set_field "$win" "${RIG_UI_ROTATION_ANGLE[@]}" "$6"
}

rig_ui_press_start() {
  rig_ui_click_control "$1" "${RIG_UI_START_BUTTON[@]}"
}

# Answers the message box titled TITLE with its OK button (the default button, so Return),
# waiting up to TIMEOUT seconds for it to appear and then to close.
rig_ui_answer_box() {
  local title=$1 timeout=$2 box deadline
  box=$(rig_ui_wait_for_window "$title" "$timeout") || return 1
  deadline=$((SECONDS + timeout))
  while rig_ui_window_shown "$title"; do
    [ $SECONDS -lt $deadline ] || { rig_ui_fail "the box \"$title\" did not close"; return 1; }
    xdotool windowfocus "$box" 2>/dev/null
    xdotool mousemove --window "$box" 20 20 key --clearmodifiers Return 2>/dev/null
    sleep 0.2
  done
}

# Saves the visible window titled TITLE as PNG (when a file is given) and closes it with Esc;
# 1 when no such window is shown.
rig_ui_close_window() {
  local title=$1 picture=${2:-} win deadline
  win=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1)
  [ -n "$win" ] || return 1
  [ -z "$picture" ] || rig_ui_screenshot "$win" "$picture"
  deadline=$((SECONDS + 10))
  while rig_ui_window_shown "$title"; do
    [ $SECONDS -lt $deadline ] || { rig_ui_fail "the window \"$title\" did not close"; return 1; }
    xdotool windowfocus "$win" 2>/dev/null
    xdotool mousemove --window "$win" 20 20 key --clearmodifiers Escape 2>/dev/null
    sleep 0.2
  done
  # What it covered is painted again before anyone takes a picture of it.
  sleep 0.5
}

# Saves window WIN as a PNG.
rig_ui_screenshot() {
  import -window "$1" "$2"
}

# Number of distinct colours in the plot area of a screenshot of the window.
rig_ui_plot_colours() {
  convert "$1" -crop "$RIG_UI_PLOT_GEOMETRY" +repage -format '%k' info:
}
