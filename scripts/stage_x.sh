# The stage (lumivex_stage: the real program with one light source that
# umockdev emulates and the simulator plays) and functions for driving the
# program's windows on an X display without a window manager, where a window
# sits exactly where the program puts it. Sourced by scripts/screenshots and
# scripts/demo; needs xdotool and ImageMagick. Each waiting function gives up
# after about 30 s and then returns 1. X sends no event a script can wait on
# for a window's appearance, size or paint, so those are looked at every
# 0.1 s until the deadline.

# The light source: blue 470 nm with a band-pass filter, white, red 625 nm
# and green 530 nm, each on and under the program's control. Flags add up, so
# a caller may append more.
stage_light_source=(
    --name 0=Blue --wavelength 0=470 --filter 0=4,70,20 --level 0=12.3 --flags 0=on,usb
    --wavelength 1=0 --level 1=50 --flags 1=on,usb
    --name 2=Red --wavelength 2=625 --level 2=80 --flags 2=on,usb
    --name 3=Green --wavelength 3=530 --level 3=30 --flags 3=on,usb
)
# Its channel windows by their captions (the wavelength, "Wt." for white),
# its controller window by its serial number, and the program's log, timer
# and about windows.
stage_channels='^(470|Wt\.|625|530)$'
stage_controller='\[S/N:12345\]$'
stage_log_window='^Tarnwell Devices Log\.$'
stage_timer_window='^Lumivex Timers$'
stage_about_window='^Tarnwell Lumivex$'

# Writes the program's settings for the stage to FILE: the log window shown
# (there is no notification area) at the right, no tiling, the channel
# windows in a row at the top left, the first one advanced. The controller
# window opens in the middle of the screen, between the two.
stage_settings() {
    cat >"$1" <<'EOF'
[Setup]
WriteLog=1
TileAll=0
TileByCntrlr=0
[LogWindow]
Visible=1
Left=1100
Top=20
[Lumivex:12345:0]
Left=10
Top=10
Advanced=1
[Lumivex:12345:1]
Left=170
Top=10
[Lumivex:12345:2]
Left=215
Top=10
[Lumivex:12345:3]
Left=260
Top=10
EOF
}

# Runs COMMAND... (lumivex_stage and its arguments) under umockdev on a
# virtual X server of its own, as large as the settings above need; the
# caller's Qt platform and Wayland choices are left out.
# Every xvfb-run of the scripts looks for a free display from a random
# number: xvfb-run ends its server without waiting for it, and a run right
# after it on the same number could have its server's socket removed by the
# old server's end. Its server never resets: a reset, when the last client
# leaves, refuses the next one meanwhile, and on a busy machine that next
# one (the program, or a look at the screen) comes within it.
stage_on_xvfb() {
    env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY \
        xvfb-run -a -n $((100 + RANDOM % 800)) -s "-noreset -screen 0 1920x1200x24" umockdev-wrapper "$@"
}

# The ids of visible windows whose title matches the extended regex.
stage_windows() {
    xdotool search --onlyvisible --name "$1" 2>/dev/null || true
}

# Waits until at least COUNT visible windows match the regex.
stage_wait_windows() {
    local regex=$1 count=${2:-1} _
    for _ in $(seq 300); do
        [ "$(stage_windows "$regex" | wc -l)" -ge "$count" ] && return 0
        sleep 0.1
    done
    echo "no $count visible window(s) named /$regex/ within 30 s" >&2
    return 1
}

# The ids of the screen's visible top-level windows, popup menus included.
stage_mapped() {
    xdotool search --onlyvisible --maxdepth 1 --class '' 2>/dev/null | sort || true
}

# "X Y WIDTH HEIGHT" of the first visible window matching the regex.
stage_geometry() {
    local id
    id=$(stage_windows "$1" | head -n 1)
    [ -n "$id" ] || { echo "no visible window named /$1/" >&2; return 1; }
    (
        eval "$(xdotool getwindowgeometry --shell "$id")"
        echo "$X $Y $WIDTH $HEIGHT"
    )
}

# Clicks at X Y of the screen with button BUTTON (1 by default).
stage_click() {
    xdotool mousemove --sync "$1" "$2" click "${3:-1}"
}

# Opens a popup menu with xdotool ACTION... (a click, a key), waits for it,
# picks its item number N (1 is the first, -1 the last) with the keyboard and
# waits until the menu has gone.
stage_menu_by() {
    local item=$1 before menu="" keys=() key=Down _
    shift
    before=$(stage_mapped)
    xdotool "$@"
    for _ in $(seq 300); do
        menu=$(comm -13 <(echo "$before") <(stage_mapped) | head -n 1)
        [ -n "$menu" ] && break
        sleep 0.1
    done
    [ -n "$menu" ] || { echo "no menu opened by $*" >&2; return 1; }
    if [ "$item" -lt 0 ]; then
        key=Up
        item=$((-item))
    fi
    for _ in $(seq "$item"); do keys+=("$key"); done
    xdotool key "${keys[@]}" Return
    for _ in $(seq 300); do
        stage_mapped | grep -qx "$menu" || return 0
        sleep 0.1
    done
    echo "the menu opened by $* did not close" >&2
    return 1
}

# Opens a popup menu by clicking at X Y and picks its item N (as above).
stage_menu_pick() {
    stage_menu_by "$3" mousemove --sync "$1" "$2" click 1
}

# Picks item N of the menu of the channel window matching the regex; its
# menu button sits at the window's top left.
stage_channel_menu() {
    local x y _
    read -r x y _ _ < <(stage_geometry "$1") || return 1
    stage_menu_pick $((x + 14)) $((y + 12)) "$2"
}

# Opens the controller window as a user does, from the menu of the channel
# window matching the regex ("Controller..."), and waits for it.
stage_open_controller() {
    stage_channel_menu "$1" 5 && stage_wait_windows "$stage_controller"
}

# Moves the pointer to the screen's far corner, so that nothing shows hovered.
stage_pointer_away() {
    xdotool mousemove --sync 1919 1199
}

# Waits until the light source has taken PERCENT on CHANNEL (from 0), as the
# stage notes it in $LUMIVEX_STAGE_LEVELS, following the file as it grows.
stage_wait_level() {
    local channel=$1 percent=$2 found=0 follower
    grep -qxm1 -- "$channel $percent" < <(exec timeout 30 tail -n +1 -f "$LUMIVEX_STAGE_LEVELS") || found=$?
    follower=$!
    kill "$follower" 2>/dev/null || true
    [ "$found" -eq 0 ] && return 0
    echo "the light source did not take $percent % on channel $channel within 30 s; it took:" >&2
    cat "$LUMIVEX_STAGE_LEVELS" >&2
    return 1
}

# Saves the whole screen to FILE once two pictures in a row are the same
# (the windows are mapped and painted).
stage_shot_settled() {
    local file=$1 previous="" current _
    for _ in $(seq 300); do
        import -window root "$file"
        current=$(identify -format '%#' "$file")
        [ "$current" = "$previous" ] && return 0
        previous=$current
        sleep 0.1
    done
    echo "the screen did not settle within 30 s" >&2
    return 1
}

# Cuts the window matching the regex out of SCREEN into FILE and checks the
# picture: a PNG of the window's size with more than one colour.
stage_cut_window() {
    local screen=$1 regex=$2 file=$3 x y w h format
    read -r x y w h < <(stage_geometry "$regex") || return 1
    convert "$screen" -crop "${w}x${h}+${x}+${y}" +repage "$file"
    format=$(identify -format '%m %w %h %k' "$file")
    if [ "$format" = "${format#PNG $w $h }" ] || [ "${format##* }" -le 1 ]; then
        echo "$file is not a picture of window /$regex/ (${w}x${h}): $format" >&2
        return 1
    fi
}
