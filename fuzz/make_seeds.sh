#!/usr/bin/env bash
# Writes a small seed corpus of real files for the image-format fuzz targets:
#   <outdir>/fuzz_jpeg_chunks/  JPEGs with EXIF (both byte orders, with thumbnails), XMP,
#                               extended XMP, progressive and CMYK
#   <outdir>/fuzz_png_chunk/    PNGs with and without colour-space chunks
#   <outdir>/fuzz_decode/       the JPEG, PNG and GIF variety the decoders must handle
#   <outdir>/fuzz_thumbnail/    every preview route: EXIF thumbnail (good and pointing outside
#                               the EXIF data), scaler, streamed and whole PNG, GIF, cut files
# With the path of bench's hostile_corpus as second argument, its small hostile corpus (fill
# bytes, segment floods, thousands of scans, a 2048 x 2048 EXIF thumbnail, a 16384 x 16384 PNG,
# a zTXt bomb, 10,000 GIF frames, truncated files) joins the seeds of the targets that parse
# those formats, as regressions.
# Needs ImageMagick (convert) and exiftool. Existing files are overwritten; others are kept.
set -euo pipefail

out="${1:?usage: make_seeds.sh <outdir> [hostile_corpus]}"
hostile_corpus="${2:-}"
for tool in convert exiftool; do
  command -v "$tool" >/dev/null || { echo "make_seeds.sh: $tool not found" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/fuzz_jpeg_chunks" "$out/fuzz_png_chunk" "$out/fuzz_decode"

cd "$tmp"
size=48x32
convert -size "$size" plasma:fractal base.png
convert -size 16x12 plasma:fractal thumb.jpg

# JPEGs, kept small: the fuzzer mutates the segments ahead of the scan.
convert base.png -quality 70 plain.jpg
convert base.png -interlace Plane progressive.jpg
convert base.png -colorspace CMYK cmyk.jpg
convert base.png -colorspace Gray grey.jpg
for order in MM II; do
  cp plain.jpg "exif-$order.jpg"
  exiftool -q -overwrite_original -ExifByteOrder="$order" -Make=Canon -Model=EOS \
    -DateTimeOriginal='2020:01:02 03:04:05' '-ThumbnailImage<=thumb.jpg' "exif-$order.jpg"
done
cp exif-MM.jpg xmp.jpg
exiftool -q -overwrite_original -XMP-dc:Title=seed -XMP-dc:Creator=vok xmp.jpg
head -c 70000 /dev/zero | tr '\0' 'x' > long.txt
cp plain.jpg extended-xmp.jpg
exiftool -q -overwrite_original '-XMP-dc:Description<=long.txt' extended-xmp.jpg
cp plain.jpg progressive.jpg cmyk.jpg grey.jpg exif-MM.jpg exif-II.jpg xmp.jpg \
  extended-xmp.jpg "$out/fuzz_jpeg_chunks/"

# PNGs: colour-space chunks present and absent, the decoder's variety.
convert base.png with-gama.png
convert base.png -define png:exclude-chunks=all plain.png
convert base.png -colors 64 PNG8:palette.png
convert -size "$size" xc:none -fill red -draw 'circle 24,16 24,4' PNG8:palette-trns.png
convert base.png PNG48:rgb16.png
convert -size "$size" gradient:red-none -interlace PNG PNG64:rgba16-adam7.png
convert -size "$size" gradient:white-none -colorspace Gray -define png:color-type=4 grey-alpha.png
convert -size "$size" pattern:checkerboard -monochrome mono.png
cp with-gama.png plain.png palette.png palette-trns.png rgba16-adam7.png "$out/fuzz_png_chunk/"

# GIFs.
convert base.png -interlace GIF interlaced.gif
convert -size "$size" xc:none -fill red -draw 'circle 24,16 24,4' transparent.gif
convert -delay 10 -size "$size" xc:red -size "$size" xc:blue animated.gif
convert -size 20x10 xc:red -page "$size+5+7" offset.gif

cp plain.jpg progressive.jpg cmyk.jpg grey.jpg exif-II.jpg \
  plain.png palette.png palette-trns.png rgb16.png rgba16-adam7.png grey-alpha.png mono.png \
  interlaced.gif transparent.gif animated.gif offset.gif "$out/fuzz_decode/"
# Previews. badthumb.jpg: IFD1's thumbnail offset (60000) lies far outside its EXIF data.
mkdir -p "$out/fuzz_thumbnail"
{
  head -c 2 plain.jpg
  printf '\xff\xe1\x00\x40Exif\x00\x00II*\x00\x08\x00\x00\x00'
  printf '\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00\x1a\x00\x00\x00'
  printf '\x02\x00\x01\x02\x04\x00\x01\x00\x00\x00\x60\xea\x00\x00'
  printf '\x02\x02\x04\x00\x01\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00'
  tail -c +3 plain.jpg
} > badthumb.jpg
head -c 400 exif-II.jpg > cut.jpg
convert -size 600x4 gradient:red-blue wide.png
cp exif-MM.jpg badthumb.jpg plain.jpg progressive.jpg cmyk.jpg grey.jpg cut.jpg plain.png \
  palette-trns.png rgba16-adam7.png grey-alpha.png wide.png animated.gif offset.gif "$out/fuzz_thumbnail/"
# gRPC-web request bodies: one frame, two frames, a trailer frame, and base64 text-mode chunks.
mkdir -p "$out/fuzz_grpc_web"
printf '\x00\x00\x00\x00\x05\x0a\x03abc' > "$out/fuzz_grpc_web/one-frame.bin"
printf '\x00\x00\x00\x00\x02\x08\x01\x00\x00\x00\x00\x00' > "$out/fuzz_grpc_web/two-frames.bin"
printf '\x00\x00\x00\x00\x00\x80\x00\x00\x00\x10grpc-status: 0\r\n' > "$out/fuzz_grpc_web/trailer.bin"
printf 'AAAAAAUKA2FiYw==AAAAAAA=' > "$out/fuzz_grpc_web/text-chunks.txt"
# The hostile corpus, at most 1 MB a file (libFuzzer reads no more of a seed).
if [[ -n "$hostile_corpus" ]]; then
  mkdir -p hostile
  "$hostile_corpus" hostile --small
  for f in hostile/*; do
    case "$f" in
      *.jpg) targets=(fuzz_thumbnail fuzz_decode fuzz_jpeg_chunks) ;;
      *.png) targets=(fuzz_thumbnail fuzz_decode fuzz_png_chunk) ;;
      *) targets=(fuzz_thumbnail fuzz_decode) ;;
    esac
    for t in "${targets[@]}"; do cp "$f" "$out/$t/hostile-$(basename "$f")"; done
  done
fi
# Inputs that once failed a target stay in its corpus for good.
regressions="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/regressions"
for dir in "$regressions"/*/; do
  [[ -d "$dir" ]] || continue
  mkdir -p "$out/$(basename "$dir")"
  cp "$dir"* "$out/$(basename "$dir")/"
done
echo "make_seeds.sh: seeds in $out/{fuzz_jpeg_chunks,fuzz_png_chunk,fuzz_decode,fuzz_thumbnail,fuzz_grpc_web}"
