#!/usr/bin/env bash
# Draws the start-up animation frame by frame and encodes it as public/startup.mp4:
# 1920x1080, 60 fps, 276 frames (4.6 s), silent H.264 High 4.2. Needs ImageMagick and ffmpeg.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/public/startup.mp4}
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT

draw() {
  local i=$1 dir=$2
  # Timeline in frames: name fades in 20-90, underline grows 70-140, tagline fades in 130-190.
  awk -v i="$i" 'function clamp(x){return x<0?0:(x>1?1:x)}
    function ease(x){x=clamp(x); return x*x*(3-2*x)}
    BEGIN{
      a=ease((i-20)/70); l=ease((i-70)/70); t=ease((i-130)/60);
      printf "%.3f %d %.3f %.3f\n", a, int(900*l), t, 150+10*(1-a)
    }' | {
    read -r alpha width tag size
    local x1=$((960 - width / 2)) x2=$((960 + width / 2))
    local line=()
    if ((width > 0)); then line=(-stroke '#8fd8ff' -strokewidth 4 -draw "line $x1,620 $x2,620" -stroke none); fi
    convert -size 1920x1080 xc:'#0a0f1f' -font DejaVu-Sans -gravity center \
      -fill "rgba(255,255,255,$alpha)" -pointsize "$size" -annotate +0-40 'Vorlane' \
      "${line[@]}" \
      -fill "rgba(171,177,194,$tag)" -pointsize 44 -annotate +0+140 'Think it. Done.' \
      "$dir/f$(printf %04d "$i").png"
  }
}
export -f draw

seq 0 275 | xargs -P "$(nproc)" -I{} bash -c 'draw {} '"$frames"
ffmpeg -loglevel error -y -framerate 60 -i "$frames/f%04d.png" -an -c:v libx264 -profile:v high -level 4.2 \
  -pix_fmt yuv420p -crf 22 -preset slow -movflags +faststart -video_track_timescale 15360 "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
