#!/bin/sh
# qvsc_init_fixtures.sh DIR: the streams whose codec initialisation data the
# track property tests read, each NAME.mp4 with NAME.json beside it (ffprobe
# -show_streams -show_data, so the extradata is there as a hex dump).
#  h264_W_H_RATE / hevc_W_H_RATE: two frames of libx264 / libx265
#  aac_RATE_CHANNELS: 0.1 s of ffmpeg's AAC encoder
set -e
dir="$1"
mkdir -p "$dir"
cd "$dir"
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"

video(){ # codec W H RATE [options]
  codec="$1"; w="$2"; h="$3"; rate="$4"; shift 4
  name="${codec}_${w}_${h}_$(echo "$rate" | tr / _)"
  case "$codec" in
    h264) enc="-c:v libx264 -preset ultrafast" ;;
    hevc) enc="-c:v libx265 -preset ultrafast -x265-params log-level=none" ;;
  esac
  $ff -f lavfi -i "testsrc2=size=${w}x${h}:rate=$rate" -frames:v 2 -pix_fmt yuv420p $enc "$@" "$name.mp4"
}

audio(){ # RATE LAYOUT CHANNELS
  $ff -f lavfi -i "sine=frequency=440:sample_rate=$1:duration=0.1" -af "aformat=channel_layouts=$2" -c:a aac "aac_$1_$3.mp4"
}

video h264 1280 720 30000/1001 &
video hevc 1280 720 30000/1001 &
video h264 640 360 25 -preset veryfast -profile:v high &
video hevc 320 240 60000/1001 &
video h264 320 240 120 -preset veryfast -profile:v main &
wait
audio 44100 mono 1 &
audio 44100 stereo 2 &
audio 48000 stereo 2 &
audio 48000 5.1 6 &
audio 44100 5.1 6 &
audio 96000 stereo 2 &
wait
for f in *.mp4; do
  ffprobe -v error -show_streams -show_data -of json "$f" > "${f%.mp4}.json"
done
