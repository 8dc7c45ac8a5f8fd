# Writes the LICENSE served beside the vendored terminal files: xterm.js's own
# licence, then each add-on's under its package name (cmake -P, with OUT and MODULES).
file(READ "${MODULES}/xterm/LICENSE" text)
foreach(addon addon-fit addon-unicode11)
  file(READ "${MODULES}/${addon}/LICENSE" addon_text)
  string(APPEND text "\n----------------------------------------------------------------------\n"
         "@xterm/${addon}\n\n" "${addon_text}")
endforeach()
file(WRITE "${OUT}" "${text}")
