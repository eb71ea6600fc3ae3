#!/bin/sh
# media_fixtures.sh DIR: makes the tiny media streams the codec and container
# tests read, into DIR, once. A stamp of this script's contents marks a
# finished set, so an edited script remakes them; a lock serialises the test
# processes that ask at the same time. Needs ffmpeg with libx264 and libx265.
set -e
dir="$1"
[ -n "$dir" ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$dir"
stamp=$(md5sum "$0" | cut -d' ' -f1)
exec 9>"$dir/.lock"
flock 9
[ "$(cat "$dir/.stamp" 2>/dev/null)" = "$stamp" ] && exit 0
rm -f "$dir"/*.h264 "$dir"/*.h265 "$dir"/x265_*.mp4 "$dir"/x265_*.json "$dir/.stamp"

# h264 NAME WxH FRAMES [ffmpeg output options...]: one libx264 Annex B stream
# of the moving test pattern.
h264(){
  name=$1 size=$2 frames=$3; shift 3
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" \
    -frames:v "$frames" -c:v libx264 "$@" -f h264 "$dir/$name.h264.part"
  mv "$dir/$name.h264.part" "$dir/$name.h264"
}

h265(){
  name=$1 size=$2 frames=$3; shift 3
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" \
    -frames:v "$frames" -c:v libx265 "$@" -f hevc "$dir/$name.h265.part"
  mv "$dir/$name.h265.part" "$dir/$name.h265"
}

# x265 NAME WxH RATE [ffmpeg output options...]: two frames of libx265 without
# its settings SEI as NAME.h265, the same stream muxed with ffmpeg's own hvcC
# as NAME.mp4, and ffprobe -show_streams -show_data of that as NAME.json.
x265(){
  name=$1 size=$2 rate=$3; shift 3
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=$rate" \
    -frames:v 2 -c:v libx265 -preset ultrafast "$@" -f hevc "$dir/$name.h265.part"
  mv "$dir/$name.h265.part" "$dir/$name.h265"
  ffmpeg -nostdin -hide_banner -loglevel error -y -fflags +genpts -r "$rate" -i "$dir/$name.h265" -c copy -tag:v hev1 "$dir/$name.mp4"
  ffprobe -v error -show_streams -show_data -of json "$dir/$name.mp4" >"$dir/$name.json"
}

# A custom quantisation matrix file in the encoder's format; lists left out
# take the standard's defaults.
cat >"$dir/custom.cqm" <<'EOF'
INTRA4X4_LUMA =
6,12,19,26,
12,19,26,31,
19,26,31,35,
26,31,35,40

INTER4X4_LUMA =
10,14,20,24,
14,20,24,27,
20,24,27,30,
24,27,30,34

INTRA8X8_LUMA =
6,10,13,16,18,23,25,27,
10,11,16,18,23,25,27,29,
13,16,18,23,25,27,29,31,
16,18,23,25,27,29,31,33,
18,23,25,27,29,31,33,36,
23,25,27,29,31,33,36,38,
25,27,29,31,33,36,38,40,
27,29,31,33,36,38,40,42

INTER8X8_LUMA =
9,13,15,17,19,21,22,24,
13,13,17,19,21,22,24,25,
15,17,19,21,22,24,25,27,
17,19,21,22,24,25,27,28,
19,21,22,24,25,27,28,30,
21,22,24,25,27,28,30,32,
22,24,25,27,28,30,32,33,
24,25,27,28,30,32,33,35
EOF

h264 baseline 64x48 3 -profile:v baseline
h264 main_bframes 64x48 5 -profile:v main -bf 2
h264 high_1080p 1920x1080 2 -profile:v high -preset veryfast
h264 high10 64x48 3 -pix_fmt yuv420p10le -profile:v high10
h264 yuv422 64x48 3 -pix_fmt yuv422p -profile:v high422
h264 yuv444 64x48 3 -pix_fmt yuv444p -profile:v high444
h264 gray 64x48 3 -pix_fmt gray
h264 interlaced_1080i 1920x1080 2 -flags +ildct -preset veryfast
h264 sar 64x48 2 -vf setsar=16/11
h264 hrd 64x48 3 -b:v 200k -maxrate 200k -bufsize 400k -x264-params nal-hrd=cbr
h264 slices 128x96 3 -x264-params slices=4
h264 cqm_jvt 64x48 3 -x264-params cqm=jvt
h264 cqm_file 64x48 3 -x264-params "cqmfile=$dir/custom.cqm"
h264 level_1b 128x96 2 -profile:v baseline -level 1b
h264 sei_user_data 64x48 2 -bsf:v "h264_metadata=sei_user_data=086f3693-b7b3-4f2c-9653-21492feee5b8+hello"
h265 hevc 64x64 3 -x265-params log-level=error
h265 hevc_open_gop 64x64 5 -x265-params log-level=error:keyint=2:open-gop=1:bframes=2
quiet=info=0:log-level=error
x265 x265_320x240 320x240 25 -x265-params $quiet &
x265 x265_330x250 330x250 25 -x265-params $quiet &
x265 x265_1080p 1920x1080 25 -x265-params $quiet &
x265 x265_main10 320x240 25 -pix_fmt yuv420p10le -x265-params $quiet &
wait
x265 x265_444_10 320x240 25 -pix_fmt yuv444p10le -x265-params $quiet &
x265 x265_422_10 320x240 25 -pix_fmt yuv422p10le -x265-params $quiet &
x265 x265_gray 320x240 25 -pix_fmt gray -x265-params $quiet &
x265 x265_high51 320x240 25 -x265-params $quiet:level-idc=5.1:high-tier=1:vbv-maxrate=100000:vbv-bufsize=100000 &
wait
x265 x265_ntsc60 320x240 60000/1001 -x265-params $quiet &
x265 x265_hrd 320x240 25 -x265-params $quiet:hrd=1:vbv-maxrate=500:vbv-bufsize=1000 &
x265 x265_scaling 320x240 25 -x265-params $quiet:scaling-list=default &
x265 x265_sar 320x240 25 -vf setsar=16/11 -x265-params $quiet &
wait

echo "$stamp" >"$dir/.stamp"
