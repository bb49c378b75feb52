# Precompiled headers: the heavy Boost headers (JSON, Describe, URL), fmt and the standard headers most
# files use, compiled once into corvd_pch and reused by every library (corvd_use_pch); the tests add
# GoogleTest and GoogleMock in corvd_test_pch. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns them off
# (scripts/check does, for clang-tidy).
set(CORVD_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <boost/describe.hpp> <boost/json.hpp> <boost/url/parse.hpp> <boost/url/url.hpp> <fmt/format.h>)

# gcc refuses a precompiled header when a macro its headers test is defined differently: the definitions
# that the Boost and fmt targets pass to their users are therefore set for every target alike.
add_compile_definitions(
  BOOST_CONTAINER_NO_LIB BOOST_CONTAINER_DYN_LINK BOOST_JSON_NO_LIB BOOST_JSON_DYN_LINK
  BOOST_SYSTEM_NO_LIB BOOST_SYSTEM_DYN_LINK
  BOOST_URL_NO_LIB BOOST_URL_DYN_LINK
  FMT_SHARED)
# RE2 and GTK hand their users -pthread, which defines _REENTRANT: every target compiles with it.
add_compile_options(-pthread)

set(CORVD_PCH_SOURCE ${CMAKE_BINARY_DIR}/corvd_pch.cpp)
if(NOT EXISTS ${CORVD_PCH_SOURCE})
  file(WRITE ${CORVD_PCH_SOURCE} "// The translation unit that builds the shared precompiled header.\n")
endif()

add_library(corvd_pch OBJECT ${CORVD_PCH_SOURCE})
target_link_libraries(corvd_pch PRIVATE Boost::headers fmt::fmt)
target_precompile_headers(corvd_pch PRIVATE ${CORVD_PCH_HEADERS})

# corvd_use_pch(<target>): reuse the shared precompiled header. The flags that matter to gcc (language
# level, sanitizers, the definitions above) are set for the whole project, so one header serves every
# target; gcc falls back to reading the headers (with a -Winvalid-pch warning) should a target differ.
function(corvd_use_pch target)
  target_precompile_headers(${target} REUSE_FROM corvd_pch)
endfunction()
