# The preview benchmarks' pictures, made once with ImageMagick and kept in <build>/bench-fixtures/
# thumb; sourced by thumb_bench.sh and thumb_route_bench.sh. Needs BUILD set.
# shellcheck shell=bash
FIX="$BUILD/bench-fixtures/thumb"
mkdir -p "$FIX"
# A photograph-like picture: smooth structure plus sensor-like noise (about 8 MB at quality 90).
if [[ ! -f "$FIX/photo-6000x4000.jpg" ]]; then
  echo "making the 6000x4000 JPEG fixture ..."
  convert -size 1500x1000 plasma:fractal -resize '6000x4000!' -attenuate 0.3 +noise Gaussian \
    -strip -quality 90 "$FIX/tmp.jpg" && mv "$FIX/tmp.jpg" "$FIX/photo-6000x4000.jpg"
fi
