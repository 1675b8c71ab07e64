# Release facts from CHANGELOG.md: the top entry's version must be the
# project's, its date dates the manual pages and the package changelog, and
# a time stamp for the packages' archive members is fixed here.
#
# Sets SM2TOOLS_RELEASE_DATE (YYYY-MM-DD), SM2TOOLS_SOURCE_DATE_EPOCH and
# SM2TOOLS_DEBIAN_CHANGELOG (the Debian-format changelog, uncompressed).

set(SM2TOOLS_MAINTAINER "sm2tools maintainers <sm2tools@example.org>")

# Days since 1970-01-01 of a proleptic Gregorian date (year >= 1).
function(sm2tools_days_from_civil out year month day)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR mp "${month} + 9")
  else()
    math(EXPR mp "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR yoe "${year} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${day} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

set(sm2tools_changelog_md "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${sm2tools_changelog_md}")
file(STRINGS "${sm2tools_changelog_md}" sm2tools_changelog_lines ENCODING UTF-8)

# Debian changelog: "## V - D" opens an entry, "- " a change, and an
# indented line continues it.
set(sm2tools_deb_changelog "")
set(sm2tools_entry_trailer "")
set(SM2TOOLS_RELEASE_DATE "")
set(sm2tools_weekdays Thu Fri Sat Sun Mon Tue Wed)
set(sm2tools_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
foreach(line IN LISTS sm2tools_changelog_lines)
  if(line MATCHES "^## ([0-9][0-9.]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}")
    math(EXPR year "${CMAKE_MATCH_2}")
    math(EXPR month "1${CMAKE_MATCH_3} - 100")
    math(EXPR day "1${CMAKE_MATCH_4} - 100")
    sm2tools_days_from_civil(days ${year} ${month} ${day})
    if(NOT SM2TOOLS_RELEASE_DATE)
      if(NOT version STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "CHANGELOG.md's newest entry is ${version}; the project's version is ${PROJECT_VERSION}.")
      endif()
      set(SM2TOOLS_RELEASE_DATE "${date}")
      math(EXPR sm2tools_release_epoch "${days} * 86400")
    endif()
    math(EXPR weekday "${days} % 7")
    list(GET sm2tools_weekdays ${weekday} weekday)
    math(EXPR month_index "${month} - 1")
    list(GET sm2tools_months ${month_index} month_name)
    string(APPEND sm2tools_deb_changelog "${sm2tools_entry_trailer}"
      "${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    set(sm2tools_entry_trailer
      "\n -- ${SM2TOOLS_MAINTAINER}  ${weekday}, ${CMAKE_MATCH_4} ${month_name} ${year} 00:00:00 +0000\n\n")
  elseif(SM2TOOLS_RELEASE_DATE AND line MATCHES "^- (.*)$")
    string(APPEND sm2tools_deb_changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(SM2TOOLS_RELEASE_DATE AND line MATCHES "^  +(.*)$")
    string(APPEND sm2tools_deb_changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(NOT SM2TOOLS_RELEASE_DATE)
  message(FATAL_ERROR "CHANGELOG.md has no entry of the form \"## <version> - <YYYY-MM-DD>\".")
endif()
string(REGEX REPLACE "\n\n$" "\n" sm2tools_entry_trailer "${sm2tools_entry_trailer}")
string(APPEND sm2tools_deb_changelog "${sm2tools_entry_trailer}")
set(SM2TOOLS_DEBIAN_CHANGELOG "${PROJECT_BINARY_DIR}/packaging/changelog")
file(WRITE "${SM2TOOLS_DEBIAN_CHANGELOG}.new" "${sm2tools_deb_changelog}")
configure_file("${SM2TOOLS_DEBIAN_CHANGELOG}.new" "${SM2TOOLS_DEBIAN_CHANGELOG}" COPYONLY)
file(REMOVE "${SM2TOOLS_DEBIAN_CHANGELOG}.new")

# The time stamp: SOURCE_DATE_EPOCH if the caller sets one, else the last
# commit's time in a git checkout, else the newest release's date.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SM2TOOLS_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT SM2TOOLS_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds; it is \"${SM2TOOLS_SOURCE_DATE_EPOCH}\".")
  endif()
else()
  set(SM2TOOLS_SOURCE_DATE_EPOCH "${sm2tools_release_epoch}")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(SM2TOOLS_SOURCE_DATE_EPOCH "${commit_time}")
    endif()
  endif()
endif()
message(STATUS "sm2tools ${PROJECT_VERSION} of ${SM2TOOLS_RELEASE_DATE}; packages stamped ${SM2TOOLS_SOURCE_DATE_EPOCH}")
