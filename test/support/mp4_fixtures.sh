#!/bin/sh
# mp4_fixtures.sh DIR [PARTS [STREAMS]]: makes the MP4 test media in DIR;
# PARTS is any of aac, h264 and mux (default: aac h264).
#  aac:  aac_<rate>_<channels>.mp4 over the sample-rate and channel matrix of
#        ffmpeg's native encoder, aac_main.mp4, aac_ltp.mp4, and aac_21.mp4
#        (the 2.1 layout, which needs a program config element).
#  h264: for each case NAME below, NAME.264 (x264's Annex B stream) and
#        NAME.mp4 (the same stream muxed by ffmpeg -c copy), plus frag.mp4
#        (a fragmented copy of the first case). These crop 1080 or 360
#        lines in every chroma format, which the small codec streams do not.
#  containers: av.mp4 (64x64, 10 fps, 2 s of H.264 with B-frames and AAC,
#        progressive), hevc.mp4 (the same picture in H.265) and av_frag.mp4
#        (a fragmented copy of av.mp4).
#  fragments: from fr_src.mp4 (3 s of 64x64 H.264 at 10 fps with B-frames
#        and a keyframe each second, and AAC): fr_frag.mp4 (fragmented at
#        keyframes with mfra), fr_sidx.mp4 (the same with a global sidx),
#        fr_dash0.mp4 and fr_dash1.mp4 (each stream's DASH init segment and
#        1 s media segments, concatenated) and fr_smooth.mp4 (Smooth
#        Streaming, with tfxd and tfrf in each traf).
#  entries: 64x64, 10 fps, 2 s of each codec the sample entries carry:
#        e_av1.mp4, e_vp9.mp4, e_vp8.ivf (the MP4 muxer refuses VP8), e_ac3.mp4 (48 kHz stereo 192 kb/s), e_opus.mp4,
#        e_mp3.mp4 and e_text.mp4 (mov_text from an SRT); with containers
#        for H.264 + AAC and HEVC.
#  hds:  hds_src.mp4 (5 s of 64x64 H.264 at 10 fps, 100 kb/s, a keyframe
#        every 0.7 s and no B-frames, with 64 kb/s AAC) and hds/, ffmpeg's
#        HTTP Dynamic Streaming output of it in fragments of at least 1 s:
#        stream0.abst (one asrt, one afrt), index.f4m and the fragment files
#        stream0Seg1-FragN; hds_live/, the same files copied while ffmpeg
#        still waits for more of the stream on a FIFO (a live bootstrap that
#        lists every fragment but the open one).
#  encrypted: av.mp4 of containers (run with it) encrypted by the muxer in
#        AES-CTR common encryption: av_cenc.mp4 (progressive) and
#        av_cenc_frag.mp4 (fragmented; this muxer writes only the empty
#        tables of the moov there, and no encryption boxes in the fragments).
#  mux:  mux_NAME.mp4 for the codec tests' libx264 streams STREAMS/NAME.h264
#        (test/support/media_fixtures.sh), muxed by ffmpeg -c copy.
# Each FILE.mp4 gets FILE.json: ffprobe -show_streams -show_data of it.
set -e
dir="$1"
what="${2:-aac h264}"
streams="$3"
mkdir -p "$dir"
cd "$dir"
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"

aac_one(){ # rate channels [extra ffmpeg options] output
  out="$1"; rate="$2"; shift 2
  $ff -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=0.1" "$@" -c:a aac "$out"
}

make_aac(){
  for rate in 96000 88200 64000 48000 44100 32000 24000 22050 16000 12000 11025 8000 7350; do
    # Layouts with a channel configuration of their own (ffmpeg's default
    # for 3 channels is 2.1, which needs a program config element).
    for l in 1:mono 2:stereo 3:3.0 6:5.1 8:7.1; do
      aac_one "aac_${rate}_${l%%:*}.mp4" "$rate" -af "aformat=channel_layouts=${l#*:}" &
    done
    wait
  done
  aac_one aac_main.mp4 44100 -ac 2 -profile:a aac_main
  aac_one aac_ltp.mp4 44100 -ac 2 -profile:a aac_ltp -strict -2
  aac_one aac_21.mp4 48000 -af aformat=channel_layouts=2.1
}

# x264 NAME SIZE FPS PIXFMT [x264 options]: two frames of a test pattern.
x264_one(){
  name="$1"; size="$2"; fps="$3"; pix="$4"; shift 4
  $ff -f lavfi -i "testsrc=size=$size:rate=$fps" -frames:v 2 -pix_fmt "$pix" -f yuv4mpegpipe - |
    x264 --quiet --preset ultrafast --fps "$fps" "$@" --demuxer y4m -o "$name.264" - 2>/dev/null
  $ff -r "$fps" -i "$name.264" -c copy "$name.mp4"
}

make_h264(){
  x264_one base 320x240 25 yuv420p --profile baseline &
  x264_one main720 1280x720 30000/1001 yuv420p --profile main &
  x264_one high1080 1920x1080 24 yuv420p --profile high --8x8dct &
  x264_one cqm 640x360 25 yuv420p --profile high --8x8dct --cqm jvt &
  wait
  x264_one sar 720x576 25 yuv420p --sar 16:11 &
  x264_one sar43 720x576 25 yuv420p --sar 10:11 &
  x264_one yuv422 640x360 25 yuv422p --output-csp i422 --8x8dct &
  x264_one yuv444 640x360 25 yuv444p --output-csp i444 --8x8dct &
  wait
  x264_one gray 640x360 25 gray --output-csp i400 &
  x264_one i1080 1920x1080 25 yuv420p --tff &
  wait
  $ff -i base.mp4 -c copy -movflags frag_keyframe+empty_moov frag.mp4
}

make_containers(){
  src="-f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2"
  $ff $src -c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p -c:a aac -shortest av.mp4
  $ff -f lavfi -i testsrc=size=64x64:rate=10 -t 2 -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p \
    -tag:v hvc1 hevc.mp4
  $ff -i av.mp4 -c copy -movflags frag_keyframe+empty_moov av_frag.mp4
}

make_fragments(){
  $ff -f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 \
    -c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p -c:a aac -shortest fr_src.mp4
  frag="+frag_keyframe+empty_moov+default_base_moof"
  $ff -i fr_src.mp4 -c copy -movflags "$frag" fr_frag.mp4
  $ff -i fr_src.mp4 -c copy -movflags "$frag+global_sidx" fr_sidx.mp4
  mkdir -p dash
  $ff -i fr_src.mp4 -c copy -f dash -seg_duration 1 dash/stream.mpd
  for s in 0 1; do cat dash/init-stream$s.m4s dash/chunk-stream$s-*.m4s > fr_dash$s.mp4; done
  rm -rf dash
  $ff -i fr_src.mp4 -c copy -f ismv -ism_lookahead 2 fr_smooth.mp4
}

make_entries(){
  v="-f lavfi -i testsrc=size=64x64:rate=10 -t 2 -pix_fmt yuv420p"
  a="-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2"
  $ff $v -c:v libaom-av1 -cpu-used 8 -b:v 100k e_av1.mp4 &
  $ff $v -c:v libvpx-vp9 -deadline realtime -b:v 100k e_vp9.mp4 &
  $ff $v -c:v libvpx -deadline realtime -b:v 100k -g 10 e_vp8.ivf &
  wait
  $ff $a -ac 2 -c:a ac3 -b:a 192k e_ac3.mp4 &
  $ff $a -c:a libopus -b:a 64k e_opus.mp4 &
  $ff $a -ac 2 -c:a libmp3lame -b:a 64k e_mp3.mp4 &
  printf '1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n' > e_text.srt
  $ff -i e_text.srt -c:s mov_text e_text.mp4 &
  wait
}

make_hds(){
  $ff -f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 5 \
    -c:v libx264 -b:v 100k -g 7 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest hds_src.mp4
  mkdir -p hds
  $ff -i hds_src.mp4 -c copy -f hds -min_frag_duration 1000000 hds
  # The muxer needs bit rates, which a nut stream does not carry.
  $ff -i hds_src.mp4 -c copy -f nut hds_src.nut
  mkdir -p hds_run hds_live
  mkfifo hds_feed
  $ff -f nut -i hds_feed -c copy -b:v 100k -b:a 64k -f hds -min_frag_duration 1000000 hds_run &
  pid=$!
  exec 3>hds_feed
  cat hds_src.nut >&3
  # Done when the files have not changed for 2 s (the stream takes
  # milliseconds); at most 60 s.
  last=""; stable=0; i=0
  while [ $stable -lt 10 ] && [ $i -lt 300 ]; do
    sleep 0.2
    now=$(cksum hds_run/* 2>/dev/null)
    if [ -e hds_run/stream0.abst ] && [ "$now" = "$last" ]; then stable=$((stable + 1)); else stable=0; fi
    last="$now"; i=$((i + 1))
  done
  cp hds_run/stream0.abst hds_run/index.f4m hds_run/stream0Seg*-Frag* hds_live/
  # The end of the stream lets ffmpeg finish.
  exec 3>&-
  wait $pid
  rm -rf hds_run hds_feed hds_src.nut
  [ $stable -ge 10 ]
}

make_encrypted(){
  cenc="-c copy -encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff"
  cenc="$cenc -encryption_kid a7e61c373e219033c21091fa607bf3b8"
  $ff -i av.mp4 $cenc av_cenc.mp4
  $ff -i av.mp4 $cenc -movflags frag_keyframe+empty_moov av_cenc_frag.mp4
}

make_mux(){
  [ -d "$streams" ] || { echo "mux needs the folder of the codec streams" >&2; exit 2; }
  for n in baseline main_bframes high_1080p high10 yuv422 yuv444 gray interlaced_1080i sar hrd \
    cqm_jvt cqm_file level_1b; do
    $ff -r 25 -i "$streams/$n.h264" -c copy "mux_$n.mp4" &
  done
  wait
}

probe_all(){
  ls *.mp4 | sed 's/\.mp4$//' |
    xargs -P 8 -I{} sh -c 'ffprobe -v error -show_streams -show_data -of json {}.mp4 > {}.json'
}

for w in $what; do
  "make_$w"
done
probe_all
