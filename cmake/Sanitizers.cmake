# CORVD_SANITIZE=ON builds everything (libraries, programs, tests, fixture servers) with AddressSanitizer
# and UndefinedBehaviorSanitizer. Undefined behaviour stops the program like a memory error does, so a
# finding fails its test instead of scrolling past. scripts/check sets ASAN_OPTIONS and UBSAN_OPTIONS.
# CORVD_SANITIZE_THREAD=ON builds everything with ThreadSanitizer instead (it cannot be combined with
# AddressSanitizer); scripts/check runs the threaded packages' tests and benchmarks under it.
if(CORVD_SANITIZE AND CORVD_SANITIZE_THREAD)
  message(FATAL_ERROR "CORVD_SANITIZE and CORVD_SANITIZE_THREAD cannot be combined")
endif()
if(CORVD_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(CORVD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Kept for the targets that name it; the flags above already reach every target.
function(corvd_sanitize target)
endfunction()
