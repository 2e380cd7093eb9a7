# Functions for driving the program's windows on an X display without a
# window manager, where a window sits exactly where the program puts it.
# Sourced by scripts/screenshots; needs xdotool and ImageMagick. Each waiting
# function gives up after about 30 s and then returns 1.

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

# Opens a popup menu by clicking at X Y, waits for it, picks its item number
# N (1 is the first) with the keyboard and waits until the menu has gone.
stage_menu_pick() {
    local x=$1 y=$2 item=$3 before menu="" keys=() _
    before=$(stage_mapped)
    stage_click "$x" "$y"
    for _ in $(seq 300); do
        menu=$(comm -13 <(echo "$before") <(stage_mapped) | head -n 1)
        [ -n "$menu" ] && break
        sleep 0.1
    done
    [ -n "$menu" ] || { echo "no menu at $x,$y" >&2; return 1; }
    for _ in $(seq "$item"); do keys+=(Down); done
    xdotool key "${keys[@]}" Return
    for _ in $(seq 300); do
        stage_mapped | grep -qx "$menu" || return 0
        sleep 0.1
    done
    echo "the menu at $x,$y did not close" >&2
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
