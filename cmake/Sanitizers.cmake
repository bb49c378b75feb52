# CORVD_SANITIZE=ON builds everything (libraries, programs, tests, fixture servers) with AddressSanitizer
# and UndefinedBehaviorSanitizer. Undefined behaviour stops the program like a memory error does, so a
# finding fails its test instead of scrolling past. scripts/check sets ASAN_OPTIONS and UBSAN_OPTIONS.
if(CORVD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Kept for the targets that name it; the flags above already reach every target.
function(corvd_sanitize target)
endfunction()
