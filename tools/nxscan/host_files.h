// Host-side file work of nxscan: taking standard input into a file the
// engine can open, and moving or copying infected files out of the way.
#pragma once

#include <cstdint>
#include <string>

namespace nxscan {

// Reads standard input into hostFile (created, 0600), at most maxBytes
// bytes and for at most maxMs milliseconds (0: no bound). *limits gets the
// NX_LIMIT_* bits of a bound that stopped the reading (the rest of the input
// is not looked at). False with the reason when the input could not be read
// or the file not written.
bool captureStdin(const std::string& hostFile, uint64_t maxBytes, uint32_t maxMs, uint32_t* limits,
                  std::string* why);

// Moves (or copies) the file into dir under its own name, or under the first
// free "name.N" when that is taken; nothing there is ever replaced. A move
// is a rename where the folder is on the same file system, otherwise a copy
// that is complete and flushed before the original is removed. *placed gets
// the new file's path. False with the reason when the file stayed where it
// was; when only the removal of the original failed, *placed is set too.
bool relocate(const std::string& file, const std::string& name, const std::string& dir, bool move,
              std::string* placed, std::string* why);

}  // namespace nxscan
