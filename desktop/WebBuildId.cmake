# The web build identifier: the first 16 hexadecimal digits of the SHA-256 of
# the built entry page, the same rule as ./veltrin run.
file(SHA256 ${INDEX} digest)
string(SUBSTRING ${digest} 0 16 build_id)
foreach(output IN LISTS OUTPUTS)
  file(WRITE ${output} "${build_id}\n")
endforeach()
