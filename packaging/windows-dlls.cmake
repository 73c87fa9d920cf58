# At install time of the cross-built Windows program: copies beside it the
# DLLs that it and its platform plugin link, and theirs in turn, found in
# dll_dirs (Qt's and the compiler's runtime folders), where Windows' own
# DLLs are not. CMake's own runtime-dependency search lower-cases the names
# it looks for, which a Linux file system does not find.
# Set by the caller: program, plugin, dll_dirs, objdump, bindir.
set(pending "${program}" "${plugin}")
set(seen "")
while(pending)
  list(POP_FRONT pending binary)
  execute_process(COMMAND "${objdump}" -p "${binary}" OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" name "${import}")
    list(FIND seen "${name}" known)
    if(known GREATER -1)
      continue()
    endif()
    list(APPEND seen "${name}")
    foreach(dir IN LISTS dll_dirs)
      if(EXISTS "${dir}/${name}")
        file(INSTALL "${dir}/${name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${bindir}")
        list(APPEND pending "${dir}/${name}")
        break()
      endif()
    endforeach()
    # Qt's or the compiler's DLL left out would make a folder that does not start.
    if(NOT EXISTS "${CMAKE_INSTALL_PREFIX}/${bindir}/${name}" AND name MATCHES "^(Qt6|lib)")
      message(FATAL_ERROR "${binary} links ${name}, which is in none of: ${dll_dirs}")
    endif()
  endforeach()
endwhile()
