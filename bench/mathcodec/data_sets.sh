# Sourced by the math codec's data benchmarks: gather_math_sets DIR fills
# DIR/record (the .rela.dyn and .dynsym sections of libLLVM-14, cut out with
# objcopy), DIR/raster (the 16-bit photograph hdr_room.png of
# libjxl-testdata as raw big-endian samples, the PNM header cut off) and
# DIR/grey (the same photograph as one grey plane: no channels interleaved,
# so the samples are smooth enough for the image trials). Needs the
# packages binutils, libllvm14, libjxl-testdata and netpbm.
gather_math_sets() {
  local work="$1" lib png width height channels=3
  lib="$(dpkg -L libllvm14 | grep -m1 '/libLLVM-14\.so\.1$')"
  mkdir -p "$work/record" "$work/raster" "$work/grey"
  objcopy --dump-section .rela.dyn="$work/record/rela.dyn" \
          --dump-section .dynsym="$work/record/dynsym" "$lib" "$work/discard"
  rm -f "$work/discard"
  png="$(dpkg -L libjxl-testdata | grep -m1 '/hdr_room\.png$')"
  pngtopnm "$png" >"$work/room.pnm"
  read -r width height < <(pnmfile "$work/room.pnm" | sed -E 's/.* ([0-9]+) by ([0-9]+).*/\1 \2/')
  pnmfile "$work/room.pnm" | grep -q PGM && channels=1
  tail -c $((width * height * channels * 2)) "$work/room.pnm" >"$work/raster/hdr_room.raw"
  ppmtopgm "$work/room.pnm" | tail -c $((width * height * 2)) >"$work/grey/hdr_room_grey.raw"
}
