#!/bin/sh
# Real photos and videos for the backup tests, made afresh into the folder
# given: nothing large is kept in the repository.
#   empty.jpg   0 bytes
#   photo.jpg   a 640x480 JPEG with EXIF capture time and offset
#   photo.heic  a HEIC photo
#   clip.mp4    a two-second MP4
#   large.mp4   a video of a few MiB, several times a stream's window
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
: > empty.jpg
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=1 -frames:v 1 -q:v 3 photo.jpg
exiftool -q -overwrite_original -DateTimeOriginal='2024:07:14 10:00:00' \
  -OffsetTimeOriginal='+02:00' -Make=Fixture -Model=Phone photo.jpg
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x480:rate=1 -frames:v 1 source.png
heif-enc -q 60 -o photo.heic source.png > /dev/null
rm -f source.png
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 -q:v 5 clip.mp4
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 -c:v mpeg4 -q:v 1 large.mp4
