#!/bin/sh
# Draws expand-words.ppm: the six expand words of the job pages, black on
# white in Noto Sans CJK SC, as a binary PPM that any test can read without
# an image library. Needs ImageMagick and fonts-noto-cjk.
set -e
cd "$(dirname "$0")"
convert -size 560x180 xc:white -font Noto-Sans-CJK-SC -fill black -pointsize 26 \
  -annotate +20+45 '查看全部' -annotate +300+45 '展开' \
  -annotate +20+100 '查看更多' -annotate +300+100 '展开全部' \
  -annotate +20+155 '展开详情' -annotate +300+155 '查看详情' \
  -depth 8 ppm:expand-words.ppm
