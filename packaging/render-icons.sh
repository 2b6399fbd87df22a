#!/usr/bin/env bash
# Renders the 64x64 PNG icons from their SVG sources with ImageMagick. The
# PNGs are committed, so a build needs no SVG renderer; run this after
# changing an SVG.
set -euo pipefail
cd "$(dirname "$0")"
for svg in org.kova.*.svg; do
    convert -background none -density 96 "$svg" -resize 64x64 -strip "PNG32:${svg%.svg}.png"
done
