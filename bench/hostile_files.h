// Crafted image files that cost a careless decoder seconds or gigabytes: the hostile corpus of
// hostile_bench, the regression tests of the decoders and the fuzz seeds (hostile_corpus). Each
// is made in memory from a few parameters; none needs an outside tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"

namespace vok::hostile {

// A flat mid-grey progressive JPEG of w x h (multiples of 16) with `scans` scans: one DC scan
// per component, then AC scans of one coefficient each, successive approximation from bit 10
// down to 0, coefficient by coefficient. Each AC scan is a few end-of-band runs, so thousands
// of scans fit in a few kilobytes while a decoder still visits every block in each of them.
// Grey has 1 component (at most 694 scans), colour 3 with 4:2:0 sampling (at most 2082).
ByteVec FlatProgressiveJpeg(int w, int h, bool colour, int scans);

// A baseline JPEG of a w x h picture with some structure (libjpeg, quality 85).
ByteVec PlainJpeg(int w, int h);
// `jpeg` with an EXIF APP1 segment after SOI whose IFD1 carries `thumbnail` as its JPEG
// thumbnail (JPEGInterchangeFormat and JPEGInterchangeFormatLength). With `makeAfter`, IFD0
// holds a Make tag whose text lies after the thumbnail, where cutting at IFD1 would lose it.
ByteVec WithExifThumbnail(const ByteVec& jpeg, const ByteVec& thumbnail, bool makeAfter = false);
// A PNG (RGB, 8 bits) of w x h, all black, compressed at zlib's best level: a 16384 x 16384
// picture takes about 0.8 MB.
ByteVec BlackPng(int w, int h);
// `png` with a zTXt chunk after IHDR whose text inflates to `inflated` bytes.
ByteVec WithZtxt(const ByteVec& png, uint64_t inflated);
// A GIF with a w x h logical screen and `frames` frames of one pixel each.
ByteVec ManyFrameGif(int w, int h, int frames);

struct File {
  std::string name;
  std::string what;  // one line for the benchmark's table
  ByteVec bytes;
};

// The corpus: hostile files that once cost a decoder dearly (fill bytes, millions of
// empty segments, thousands of scans at 16384 x 16384 and in an EXIF thumbnail, a 16384 x 16384
// PNG, a zTXt bomb, 10,000 GIF frames, truncated files of each format), a progressive JPEG
// within the preview limit whose scans exceed the work bound, and an EXIF segment with an IFD0
// value stored after the thumbnail. `small` scales the large ones
// down to at most 1 MB each (libFuzzer reads no more of a seed), keeping what makes each hostile.
std::vector<File> Corpus(bool small = false);

}  // namespace vok::hostile
