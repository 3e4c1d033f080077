# The core reaches the operating system only through the platform layer: no object of the core
# may call the C library's file, process or other system functions itself. Run as cmake -P with
#   NM       the toolchain's nm
#   OBJECTS  the core's object files, '|'-separated
# It lists what the objects leave undefined (nm -u) and fails on every C symbol that is not one of
# those allowed below: the portable libraries the core uses (libcurl, OpenSSL, zlib), the language's
# runtime, and the memory, string and number functions that the standard library's own inline code
# calls. C++ names (mangled, _Z...) are the core's own, the platform layer's and the standard
# library's.
cmake_minimum_required(VERSION 3.25)
foreach(input IN ITEMS NM OBJECTS)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "CoreSystemCalls.cmake needs -D${input}=...")
  endif()
endforeach()
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
if(NOT OBJECTS)
  message(FATAL_ERROR "No object files given")
endif()

# Whole names.
set(allowed
  # memory, strings and numbers (the standard library's inline code: std::string, std::to_string,
  # std::from_chars's fallbacks, nlohmann::json's number formatting)
  memchr memcmp bcmp memcpy memmove memset strlen strcmp strncmp strchr strrchr strtod strtof strtold
  strtol strtoll strtoul strtoull snprintf vsnprintf localeconv ldexp frexp
  # what std::terminate, assert and the standard library's inline waits and locks come down to
  abort __assert_fail nanosleep sched_yield clock_gettime
  # errno itself (read after a platform call, never a call to the system)
  __errno_location __error
  # the language's runtime and the linker's own symbols
  _Unwind_Resume __gxx_personality_v0 _GLOBAL_OFFSET_TABLE_ __dso_handle __libc_single_threaded
  __stack_chk_fail __stack_chk_guard __tls_get_addr)
# Name prefixes: the portable libraries (libcurl, OpenSSL, zlib), the C++ runtime, POSIX threads (std::mutex,
# std::condition_variable and std::thread's inline code), and sanitizers' and coverage's hooks.
set(allowed_prefixes curl_ EVP_ OPENSSL_ ERR_ CRYPTO_ inflate deflate crc32 adler32 __cxa_ __cxx_ pthread_ __asan_ __ubsan_
                     __tsan_ __sanitizer_ __sancov_ __llvm_ __msan_)

set(problems "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${NM}" -u "${object}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${object} failed: ${errors}")
  endif()
  get_filename_component(name "${object}" NAME)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "                 U symbol", possibly with a version ("symbol@GLIBC_2.2.5").
    if(NOT line MATCHES "^ *U ([^ @]+)")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    if(symbol MATCHES "^_Z" OR symbol IN_LIST allowed)
      continue()
    endif()
    set(matched FALSE)
    foreach(prefix IN LISTS allowed_prefixes)
      string(FIND "${symbol}" "${prefix}" at)
      if(at EQUAL 0)
        set(matched TRUE)
        break()
      endif()
    endforeach()
    if(NOT matched)
      list(APPEND problems "${name} calls ${symbol}")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR
          "The core calls the system itself instead of through the platform layer:\n  ${text}")
endif()
list(LENGTH OBJECTS count)
message(STATUS "${count} objects of the core: no system call outside the platform layer")
