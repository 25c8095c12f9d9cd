# Generates the C++ source that embeds the page's built files (cmake -P).
# In: DIST (folder of built files), CSP (csp.json), OUT (the .cpp to write), PLACEHOLDER (folder used
# when DIST holds no index.html yet). The files are pulled in by the assembler's .incbin, so the
# generated source carries each file's hash: a changed file changes the source and rebuilds it.
cmake_minimum_required(VERSION 3.25)

set(root "${DIST}")
if(NOT EXISTS "${root}/index.html")
  set(root "${PLACEHOLDER}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files)

set(policy "")
set(nonce "")
if(EXISTS "${CSP}")
  file(READ "${CSP}" csp_json)
  string(JSON policy ERROR_VARIABLE err GET "${csp_json}" policy)
  string(JSON nonce ERROR_VARIABLE err2 GET "${csp_json}" styleNoncePlaceholder)
endif()
if(policy STREQUAL "" OR policy MATCHES "NOTFOUND$")
  set(policy "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'")
endif()
if(nonce STREQUAL "" OR nonce MATCHES "NOTFOUND$")
  set(nonce "__VL_STYLE_NONCE__")
endif()

function(c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  set(abs "${root}/${rel}")
  if(abs MATCHES "[\"\\\\\n]")
    message(WARNING "not embedded (unusual file name): ${abs}")
    continue()
  endif()
  file(SHA256 "${abs}" hash)
  string(APPEND asm "    \".balign 16\\n\"\n    \"vl_asset_${i}:\\n\"\n    \".incbin \\\"${abs}\\\"\\n\"  // ${hash}\n    \"vl_asset_${i}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const unsigned char vl_asset_${i}[], vl_asset_${i}_end[];\n")
  c_string(path "/${rel}")
  string(APPEND table "    {${path}, vl_asset_${i}, vl_asset_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
c_string(policy_c "${policy}")
c_string(nonce_c "${nonce}")

set(text "// Generated from ${root}; do not edit.
#include \"assets.h\"

asm(\".pushsection .rodata.vl_assets,\\\"a\\\"\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace vorlane::desktop {

const EmbeddedFile kEmbeddedFiles[] = {
${table}    {nullptr, nullptr, nullptr},
};
const char kPagePolicy[] = ${policy_c};
const char kStyleNoncePlaceholder[] = ${nonce_c};

}  // namespace vorlane::desktop
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
