// The filesystem types (statfs's f_type) the POSIX backend tells apart, named once.
#pragma once

#include <cstdint>

namespace platform::posix::filesystem_type {

// The values are unsigned 32-bit because some, such as Btrfs's 0x9123683E, have the top bit set: a
// signed 32-bit f_type would hold them as negative, so convert it to std::uint32_t before
// comparing.
inline constexpr std::uint32_t Ext = 0xEF53;  // ext2, ext3, ext4
inline constexpr std::uint32_t Xfs = 0x58465342;
inline constexpr std::uint32_t Btrfs = 0x9123683E;
inline constexpr std::uint32_t F2fs = 0xF2F52010;
// Files here and on ramfs live in the page cache itself, with no disk copy to read again.
inline constexpr std::uint32_t Tmpfs = 0x01021994;
inline constexpr std::uint32_t Ramfs = 0x858458F6;
inline constexpr std::uint32_t Nfs = 0x6969;
inline constexpr std::uint32_t Vfat = 0x4D44;
inline constexpr std::uint32_t Exfat = 0x2011BAB0;
inline constexpr std::uint32_t Ntfs = 0x5346544E;
// Ntfs and Ntfs3 are separate drivers' values, so a test for NTFS has to name both.
inline constexpr std::uint32_t Ntfs3 = 0x7366746E;
inline constexpr std::uint32_t Jfs = 0x3153464A;
inline constexpr std::uint32_t Reiserfs = 0x52654973;
// An overlay mount reports this value, not the type of the filesystems layered beneath it.
inline constexpr std::uint32_t Overlayfs = 0x794C7630;
inline constexpr std::uint32_t Squashfs = 0x73717368;
inline constexpr std::uint32_t Erofs = 0xE0F5E1E2;
inline constexpr std::uint32_t Iso9660 = 0x9660;
inline constexpr std::uint32_t Udf = 0x15013346;
// Files here commonly report size 0 yet yield text when read, so their size says nothing of their
// length.
inline constexpr std::uint32_t Proc = 0x9FA0;
inline constexpr std::uint32_t Sysfs = 0x62656572;
inline constexpr std::uint32_t Debugfs = 0x64626720;
inline constexpr std::uint32_t Tracefs = 0x74726163;
inline constexpr std::uint32_t Securityfs = 0x73636673;
inline constexpr std::uint32_t Configfs = 0x62656570;
inline constexpr std::uint32_t Cgroup = 0x27E0EB;
inline constexpr std::uint32_t Cgroup2 = 0x63677270;
inline constexpr std::uint32_t Efivarfs = 0xDE5E81E4;
inline constexpr std::uint32_t Bpf = 0xCAFE4A11;
inline constexpr std::uint32_t Pstore = 0x6165676C;

}  // namespace platform::posix::filesystem_type
