# Writes the release asset and its checksum sidecar:
#   cmake -DEXECUTABLE=path/to/ravelin -DOUTDIR=dir [-DSTRIP=strip] -P cmake/release-asset.cmake
# OUTDIR/ravelin-linux-x86_64         the executable, stripped when STRIP names a program
# OUTDIR/ravelin-linux-x86_64.sha256  "<64 lower-case hex digits>  ravelin-linux-x86_64\n", the
#                                     form sha256sum writes and `sha256sum -c` and
#                                     `ravelin version update` read
# The asset name is the one the executable asks its package registry for on Linux x86-64.

set(asset ravelin-linux-x86_64)
if(NOT EXECUTABLE OR NOT OUTDIR)
  message(FATAL_ERROR "usage: cmake -DEXECUTABLE=FILE -DOUTDIR=DIR [-DSTRIP=PROGRAM] -P release-asset.cmake")
endif()
if(NOT EXISTS "${EXECUTABLE}")
  message(FATAL_ERROR "no executable at ${EXECUTABLE}")
endif()

file(MAKE_DIRECTORY "${OUTDIR}")
set(target "${OUTDIR}/${asset}")
# Written beside the target and renamed over it: a reader never sees half an asset.
file(COPY_FILE "${EXECUTABLE}" "${target}.part")
if(STRIP)
  execute_process(COMMAND "${STRIP}" --strip-all "${target}.part" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${target}.part")
    message(FATAL_ERROR "${STRIP} --strip-all failed on ${target}.part")
  endif()
endif()
file(CHMOD "${target}.part" FILE_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${target}.part" "${target}")

file(SHA256 "${target}" digest)
file(WRITE "${target}.sha256" "${digest}  ${asset}\n")
message(STATUS "${target} (sha256 ${digest})")
