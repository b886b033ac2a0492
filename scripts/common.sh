# Sourced by the scripts.

# Installs the Debian packages that are not there.
ensurepackages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and running the player needs, X server included.
PLAYER_PACKAGES=(cmake make g++ freeglut3-dev libgl-dev libx11-dev libgl1-mesa-dri libglx-mesa0 xvfb xauth
    libxrandr-dev pkg-config libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
    libjpeg62-turbo-dev libopenexr-dev libopencolorio-dev libdeflate-dev)

# Runs a command under an X server of its own on a free display number,
# stopped when the command ends. -noreset: a server that resets whenever
# its last client leaves refuses the next player that connects meanwhile.
underxvfb() {
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$@"
}

# Runs the player (the command in $KINOREEL, else kinoreel) as
#   timedplay ROOT FIRST LAST PASSES
# and ends with one line saying what it played and how fast, measured
# around the player's whole run, load included. Gives the player's status.
timedplay() {
    local root=$1 first=$2 last=$3 passes=$4 start end status=0
    start=$(date +%s.%N)
    "${KINOREEL:-kinoreel}" "$root" "$first" "$last" "$passes" || status=$?
    end=$(date +%s.%N)
    [ "$status" -eq 0 ] || return "$status"
    awk -v s="$start" -v e="$end" -v n=$((last - first + 1)) -v p="$passes" 'BEGIN {
        t = e - s; if (t <= 0) t = 1e-9
        printf "Played %d frames (%d x %d passes) in %.2f s: %d frames per second\n",
               n * p, n, p, t, n * p / t + 0.5 }'
}

# Removes the section headed "## ..." $2 from the Markdown file $1, up to the
# next such heading, and the blank lines at the file's end.
dropsection() {
    [ -f "$1" ] || return 0
    awk -v h="$2" '$0 == h { skip = 1; next } skip && /^## / { skip = 0 } skip { next }
        /^$/ { blank++; next } { while (blank) { print ""; blank-- } print }' "$1" > "$1.new"
    mv "$1.new" "$1"
}
