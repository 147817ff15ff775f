# vellomire_embed(<target> <file> <symbol>): compiles <file> into <target> as
#   extern const std::array<unsigned char, N> <symbol>;  (namespace vellomire::embedded)
# declared in the generated header embedded/<symbol>.hpp.
function(vellomire_embed target file symbol)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(script ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake)
  add_custom_command(
    OUTPUT ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.hpp
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DSYMBOL=${symbol} -DOUT_DIR=${out_dir} -P ${script}
    DEPENDS ${file} ${script}
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.hpp)
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
