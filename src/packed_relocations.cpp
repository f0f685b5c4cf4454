// The executable's relative relocations are linked packed (DT_RELR): a few hundred bytes in place
// of 80 KiB of entries that the loader reads at every start. glibc applies packed relocations
// only in an executable that asks for its GLIBC_ABI_DT_RELR version, which newer linkers add by
// themselves; this reference adds it with the linker we have. A loader without the version then
// refuses the executable by name instead of running it unrelocated.
__asm__(".symver ravelin_packed_relocations, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
extern "C" char ravelin_packed_relocations;
[[gnu::used, gnu::retain]] static const char* const kPackedRelocationsVersion =
    &ravelin_packed_relocations;
