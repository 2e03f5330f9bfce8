// A file system without unnamed files (network and FUSE file systems, a
// FAT stick), for tests of the work that then goes under a stand-in name.
#pragma once

namespace kestrova::test {

// From here on this process, and any program it starts, meets every file
// system as one without unnamed files: open(2) with O_TMPFILE fails with
// EOPNOTSUPP, as such file systems answer. For a child forked to do the
// work. False, with errno, when the kernel refuses the filter.
bool refuse_unnamed_files();

}  // namespace kestrova::test
