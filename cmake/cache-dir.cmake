# QUELLMOR_CACHE_DIR: where what takes minutes to make and outlives any build
# tree is kept between runs (the lean libcurl, the target sysroots). The
# environment variable of that name sets it, for CMake as for the scripts;
# the default is the one of scripts/cache-dir.sh, read from there so that
# both always agree.
if(NOT "$ENV{QUELLMOR_CACHE_DIR}" STREQUAL "")
  set(quellmor_cache_dir_default "$ENV{QUELLMOR_CACHE_DIR}")
else()
  set(quellmor_cache_dir_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/cache-dir.sh")
  set(quellmor_cache_dir_pattern "^QUELLMOR_CACHE_DIR=\\$\\{QUELLMOR_CACHE_DIR:-([^}]+)\\}$")
  file(STRINGS "${quellmor_cache_dir_script}" quellmor_cache_dir_line
       REGEX "${quellmor_cache_dir_pattern}")
  list(LENGTH quellmor_cache_dir_line quellmor_cache_dir_lines)
  if(NOT quellmor_cache_dir_lines EQUAL 1)
    message(FATAL_ERROR "not one default QUELLMOR_CACHE_DIR line in ${quellmor_cache_dir_script}")
  endif()
  string(REGEX REPLACE "${quellmor_cache_dir_pattern}" "\\1"
         quellmor_cache_dir_default "${quellmor_cache_dir_line}")
endif()
set(QUELLMOR_CACHE_DIR "${quellmor_cache_dir_default}"
    CACHE PATH "where builds of third-party libraries and target sysroots are kept between runs")
