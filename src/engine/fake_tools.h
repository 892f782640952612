// Test harness for the engine: a tool directory of small shell scripts that stand in for the
// encoders, fixture makers, and what the pipeline tests share. Each fake records its argument
// vector before it runs its body, so tests compare command lines with the table of the
// wrappers. A FakeToolDir gives tool settings that point at it (for the contexts a test makes),
// and opens a tool-run scope with them on the thread that made it, so the wrappers called
// directly by the test run the fakes; the destructor closes the scope and removes the directory. The generic parts (TempDir, ListDir, ConsoleCapture, LogMute, Sh,
// MustSh) are in base/test_support.h.
#pragma once

#include <string>
#include <vector>

#include <memory>

#include "base/file.h"
#include "base/journal.h"
#include "base/test_support.h"
#include "engine/engine_context.h"
#include "engine/exec.h"
#include "engine/run_locks.h"

namespace vok::testing {

// Directory entries as ListDir and TempDir::List give them.
using Names = std::vector<std::string>;

// A version-4 UUID as a regular expression: the temporary names of the pipeline.
inline const std::string kUUID =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// Bytes the format detector takes for a PNG file (the fakes never decode them).
inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";

class FakeToolDir {
 public:
  FakeToolDir();
  ~FakeToolDir();

  const std::string& path() const { return bin_.path(); }
  // Tool settings for the fakes, with the limits of `SetTimeout`.
  const ToolSettings& settings() const { return settings_; }
  // An engine context for the fakes, with a journal and run locks of its own.
  EngineContext engine() { return {journal_, settings_, locks_}; }
  // Every later tool run (through settings() and the scope on this thread) gets `rule`.
  void SetTimeout(ToolTimeoutRule rule);
  // Writes an executable /bin/sh script `name` whose body follows the argument recorder.
  // The body sees the arguments in "$@"; the last one is in $last.
  void Add(const std::string& name, const std::string& body, bool executable = true);
  // Lets any user run the fakes and record their calls (tests that drop root's rights); call
  // before the first run.
  void ShareWithAnyUser();
  // The argument vectors of every run of `name`, in order.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;

 private:
  TempDir bin_;
  TempDir log_;
  TempDir cache_;
  ToolSettings settings_;
  Journal journal_;
  RunLocks locks_;
  std::unique_ptr<ToolRunScope> scope_;
};

// A JPEG of w x h pixels with EXIF IFD0 (Make "Cam", Model "X1"), an embedded EXIF thumbnail
// (IFD1) and an XMP packet (dc:title "hello"), made with convert and exiftool.
void MakeCameraJpeg(const std::string& path, int w, int h);

// A full set of fake encoders that each leave a small result of the right format where the
// real tool would (cjpeg-mod prints `jpeg_result`, an 8x8 JPEG made with convert).
struct WorkingFakes {
  TempDir fixtures;
  FakeToolDir bin;
  std::string jpeg_result = fixtures / "result.jpg";

  WorkingFakes();
  size_t Runs(const std::string& tool) const { return bin.Calls(tool).size(); }
  EngineContext engine() { return bin.engine(); }
};

ByteVec MustRead(const std::string& path);
void MustWrite(const std::string& path, const std::string& data);

}  // namespace vok::testing
