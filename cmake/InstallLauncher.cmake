# Included at install time with QM_LAUNCHER_TEMPLATE, QM_LAUNCHER_PROGRAM (the
# installed program) and QM_LAUNCHER_TARGET set: writes the launcher whose
# Exec line runs that program. The path is quoted as the Desktop Entry format
# asks, so that a prefix with spaces or quotes still names one program.
set(arg "${QM_LAUNCHER_PROGRAM}")
foreach(special "\\" "\"" "`" "$")
  string(REPLACE "${special}" "\\${special}" arg "${arg}")
endforeach()
string(REPLACE "%" "%%" arg "${arg}")  # field codes start with '%'
set(exec "\"${arg}\"")
string(REPLACE "\\" "\\\\" exec "${exec}")  # the string-value escape of the format
file(READ "${QM_LAUNCHER_TEMPLATE}" entry)
string(REPLACE "@QM_PROGRAM@" "${exec}" entry "${entry}")
message(STATUS "Installing: ${QM_LAUNCHER_TARGET}")
file(WRITE "${QM_LAUNCHER_TARGET}" "${entry}")
