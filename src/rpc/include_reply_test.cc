// The directly encoded final message of Include against the same message built and serialized
// by protobuf.
#include "rpc/include_reply.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "rpc.pb.h"

namespace vok {
namespace {

// What protobuf makes of the same content.
std::string Reference(uint64_t included, const std::string& sample,
                      const std::vector<std::shared_ptr<TaskImage>>& images) {
  // Builds the generated message and lets protobuf serialize it, giving the bytes that
  // EncodeIncludeDone must equal byte for byte.
  IncludeProgressResponse done;
  done.set_included(included);
  done.set_sample_name(sample);
  done.set_done(true);
  for (const auto& img : images) {
    TaskImageInfo* info = done.add_images();
    info->set_id(img->ID);
    info->set_path(MakeUtf8Valid(img->Path));
    info->set_original_size(img->OriginalSize);
    // A stored CompressedSize counts only while IsCompressed is set, as in the encoder, so an
    // image with a leftover size encodes 0 and the field is left out.
    info->set_compressed_size(img->IsCompressed.load() ? img->CompressedSize.load() : 0);
  }
  return done.SerializeAsString();
}

TEST(EncodeIncludeDone, SameBytesAsProtobuf) {
  // 5,000,000,000 is above 32 bits and needs a five-byte varint for the original size.
  auto compressed = NewTaskImage("/p/done.png", 5'000'000'000);
  compressed->CompressedSize.store(123456);
  compressed->IsCompressed.store(true);
  auto sizedButNotDone = NewTaskImage("/p/size-left.png", 70);
  // A size left from an earlier run with IsCompressed unset: the compressed size must come out as
  // 0 and be omitted.
  sizedButNotDone->CompressedSize.store(40);  // a size from an earlier run: not compressed now
  // 1 + 300 + 13 = 314 bytes, at least 128, so the path's length prefix takes two varint bytes.
  const std::string longPath = "/" + std::string(300, 'd') + "/IMG_0001.JPG";  // two-byte length
  struct Case {
    const char* name;
    uint64_t included;
    std::string sample;
    std::vector<std::shared_ptr<TaskImage>> images;
  };
  // Sizes 127 and 128 sit on either side of the one-byte varint limit, and a size of 0 or an empty
  // sample name or path must leave its field out entirely.
  const Case cases[] = {
      {"nothing new", 0, "", {}},
      {"nothing new, names seen", 0, "IMG_1.JPG", {}},
      {"plain images",
       3,
       "c.gif",
       {NewTaskImage("/p/a.jpg", 11), NewTaskImage("/p/b.png", 0), NewTaskImage("/p/c.gif", 127)}},
      {"sizes and lengths past one varint byte",
       3,
       "x",
       {compressed, NewTaskImage(longPath, 128), sizedButNotDone}},
      {"a name that is not UTF-8, and one that is",
       2,
       MakeUtf8Valid("caf\xe9.jpg"),
       {NewTaskImage("/p/caf\xe9.jpg", 9), NewTaskImage("/p/caf\xc3\xa9.jpg", 9)}},
      {"an empty path", 1, "", {NewTaskImage("", 1)}},
  };
  for (const auto& c : cases) {
    // `unwalked` is left empty, so no tail message is appended and the output compares against the
    // single reference message.
    const std::string got = EncodeIncludeDone(c.included, c.sample, c.images);
    EXPECT_EQ(got, Reference(c.included, c.sample, c.images)) << c.name;
    IncludeProgressResponse back;
    // Parsing the bytes back shows they form one well-formed message with done set and one entry
    // per image.
    ASSERT_TRUE(back.ParseFromString(got)) << c.name;
    EXPECT_TRUE(back.done()) << c.name;
    EXPECT_EQ(back.images_size(), static_cast<int>(c.images.size())) << c.name;
  }
}

}  // namespace
}  // namespace vok
