#!/bin/bash
# The installed tree, checked as a user and a plug-in author meet it:
#   install_test.sh tree BUILD SOURCE LIBDIR CMAKE GENERATOR CXX
#     cmake --install into a temporary prefix, which is then moved; the
#     moved tree's program erodes from another folder, loads its node and an
#     out-of-tree plug-in built with find_package(Vantrel); pkg-config builds
#     a program against it; the man page and the bash completion know every
#     option of every command.
#   install_test.sh package BUILD SOURCE LIBDIR CPACK
#     the .deb: its files and its declared dependencies, and its program run.
set -euo pipefail

mode=$1 build=$(realpath "$2") source=$(realpath "$3") libdir=$4
scratch=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/vantrel-install-test.XXXXXX")")
studio=""
trap '[[ -z $studio ]] || kill "$studio" 2>/dev/null; rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
expect_contains() { # text needle what
    grep -qF -- "$2" <<<"$1" || fail "$3: no \"$2\" in:"$'\n'"$1"
}

# The files every installed tree holds, relative to its prefix (or /usr);
# LIBDIR is CMAKE_INSTALL_LIBDIR.
installed_files=(
    bin/vantrel
    "$libdir/libvantrel_host.so"
    "$libdir/libvantrel_host.so.1"
    "$libdir/libvantrel_gdal.so"
    "$libdir/vantrel-plugin-probe"
    "$libdir/vantrel/plugins/libvantrel.so"
    include/vantrel/host/sdk.h
    include/vantrel/host/base.h
    "$libdir/cmake/Vantrel/VantrelConfig.cmake"
    "$libdir/cmake/Vantrel/VantrelConfigVersion.cmake"
    "$libdir/pkgconfig/vantrel-host.pc"
    share/man/man1/vantrel.1
    share/bash-completion/completions/vantrel
    share/vantrel/web/index.html
    share/vantrel/web/app.js
)

if [[ $mode == package ]]; then
    cpack=$5
    (cd "$build" && "$cpack" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1) ||
        { cat "$scratch/cpack.log" >&2; fail "cpack"; }
    deb=$(ls "$scratch"/vantrel_*.deb)
    contents=$(dpkg-deb --contents "$deb")
    for f in "${installed_files[@]}"; do
        expect_contains "$contents" "./usr/$f" "dpkg-deb --contents"
    done
    depends=$(dpkg-deb --field "$deb" Depends)
    for library in libgdal libpng libcurl libfltk libembree libopenexr libc6 libstdc++6; do
        expect_contains "$depends" "$library" "Depends"
    done
    [[ $(dpkg-deb --field "$deb" Version) == "$(sed -n 's/^Version: //p' "$build/vantrel-host.pc")" ]] ||
        fail "the package's version is not the project's"
    # Its stripped program and plug-in still run, unpacked anywhere.
    dpkg-deb --extract "$deb" "$scratch/root"
    (cd "$scratch" && root/usr/bin/vantrel erode --set heightmap_resolution=64 --set seed=3 \
        --out unpacked --quiet >/dev/null) || fail "the package's vantrel erode"
    [[ -s $scratch/unpacked/erosion.erd ]] || fail "the package's vantrel erode wrote nothing"
    echo "ok: $(basename "$deb"), $(wc -l <<<"$contents") entries"
    exit 0
fi

cmake=$5 generator=$6 cxx=$7
"$cmake" --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; fail "cmake --install"; }
# Moved as a whole, the tree must still find its libraries, plug-ins and data.
mv "$scratch/prefix" "$scratch/moved"
prefix=$scratch/moved
for f in "${installed_files[@]}"; do
    [[ -e $prefix/$f ]] || fail "not installed: $f"
done
[[ $(readelf -d "$prefix/$libdir/libvantrel_host.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p') == libvantrel_host.so.1 ]] ||
    fail "the host library's SONAME is not libvantrel_host.so.1"
for f in bin/vantrel "$libdir/vantrel-plugin-probe" "$libdir/vantrel/plugins/libvantrel.so" \
    "$libdir/libvantrel_host.so.1" "$libdir/libvantrel_gdal.so"; do
    # shellcheck disable=SC2016 # a literal $ORIGIN
    if readelf -d "$prefix/$f" | grep -E 'R(UN)?PATH' | grep -vF '[$ORIGIN' >&2; then
        fail "$f: a library path that is not relative to \$ORIGIN"
    fi
done

# The installed program, run from another folder, without any of the build's paths.
mkdir "$scratch/elsewhere"
cd "$scratch/elsewhere"
vantrel=$prefix/bin/vantrel
out=$(env -u LD_LIBRARY_PATH "$vantrel" erode --set heightmap_resolution=64 --set seed=7 \
    --threads 2 --out result 2>"$scratch/erode.log") || { cat "$scratch/erode.log" >&2; fail "erode"; }
expect_contains "$out" "seed 7" "erode's standard output"
for f in erosion.erd height.png height.r32 maps.flow.png preview.png; do
    [[ -s result/$f ]] || fail "erode wrote no $f"
done
info=$("$vantrel" info result/erosion.erd) || fail "info of the installed erode's data file"
expect_contains "$info" "resolution 64" "info"
# A raster through the GDAL module beside the installed host library.
info=$("$vantrel" info "$source/../../data/tujunga-640.png") || fail "info of a raster"
expect_contains "$info" "raster 640 x 640 pixels" "info of a raster"

# The installed studio serves its page from share/vantrel/web: the printed
# address trades its token for a cookie, with which the page loads.
"$vantrel" studio --no-browser --port 0 >"$scratch/studio.out" 2>"$scratch/studio.log" &
studio=$!
for _ in $(seq 100); do
    [[ -s $scratch/studio.out ]] && break
    sleep 0.1
done
address=$(sed -n 's|^Vantrel studio: http://127.0.0.1:\([0-9]*\)\(/?token=.*\)$|\1 \2|p' "$scratch/studio.out")
read -r port target <<<"$address"
get() { # target [cookie]: the response's head and body
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n%sConnection: close\r\n\r\n' \
        "$1" "$port" "${2:+Cookie: $2$'\r\n'}" >&3
    cat <&3
    exec 3<&-
}
[[ -n $port ]] || fail "the studio printed no address: $(cat "$scratch/studio.log")"
cookie=$(get "$target" | tr -d '\r' | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/Ip')
page=$(get / "$cookie")
kill "$studio"
wait "$studio" || true
studio=""
expect_contains "$page" "HTTP/1.1 200" "the installed studio's page"
expect_contains "$page" "<title>Vantrel studio</title>" "the installed studio's page"

# An out-of-tree plug-in built against the installed SDK.
if ! "$cmake" -S "$source/plugin" -B "$scratch/plugin-build" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/plugin.log" 2>&1 ||
    ! "$cmake" --build "$scratch/plugin-build" >>"$scratch/plugin.log" 2>&1; then
    cat "$scratch/plugin.log" >&2
    fail "building the plug-in"
fi
plugin=$scratch/plugin-build/plugins/libraised_plane.so
[[ -f $plugin ]] || fail "vantrel_add_plugin wrote no $plugin"
[[ $(nm -D --defined-only "$plugin" | awk '{print $3}') == trPluginStartup ]] ||
    fail "the plug-in exports more than trPluginStartup"
listing=$("$vantrel" plugins --plugins "$scratch/plugin-build/plugins") || fail "plugins --plugins"
expect_contains "$listing" "\"Raised plane\" ($scratch/plugin-build/plugins/libraised_plane.so)" \
    "plugins --plugins"
expect_contains "$listing" "height" "plugins --plugins"
# Installed into the tree's plug-in folder, it loads with the node by default.
"$cmake" --install "$scratch/plugin-build" >>"$scratch/plugin.log" ||
    { cat "$scratch/plugin.log" >&2; fail "installing the plug-in"; }
[[ -f $prefix/$libdir/vantrel/plugins/libraised_plane.so ]] || fail "VANTREL_PLUGIN_DIR"
listing=$("$vantrel" plugins) || fail "plugins"
expect_contains "$listing" "\"Raised plane\" ($prefix/$libdir/vantrel/plugins/libraised_plane.so)" "plugins"
expect_contains "$listing" "\"Vantrel\" ($prefix/$libdir/vantrel/plugins/libvantrel.so)" "plugins"

# pkg-config against the install.
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs vantrel-host) ||
    fail "pkg-config vantrel-host"
# shellcheck disable=SC2086
"$cxx" "$source/sdk_consumer.cpp" -o "$scratch/consumer" $flags -Wl,-rpath,"$prefix/$libdir" ||
    fail "building with pkg-config's flags: $flags"
[[ $("$scratch/consumer") == "$(realpath "$prefix")/$libdir/vantrel/plugins" ]] ||
    fail "the installed host library's plug-in folder: $("$scratch/consumer")"

# The man page and the completion know every option of every command.
commands=$("$vantrel" --help | awk '/^Subcommands:/ {on = 1; next} on && NF {print $1}')
[[ -n $commands ]] || fail "no commands in vantrel --help"
completion() { # words of the command line, the last one being completed
    bash -c '
        _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
                             cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
        _filedir() { :; }
        source "$0"
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vantrel
        printf "%s\n" "${COMPREPLY[@]}"' "$prefix/share/bash-completion/completions/vantrel" "$@"
}
manual=$(sed 's/\\-/-/g' "$prefix/share/man/man1/vantrel.1")
expect_contains "$(completion vantrel '')" "erode" "completion of the command"
for command in $commands; do
    expect_contains "$manual" "vantrel $command" "the man page"
    completed=$(completion vantrel "$command" --)
    for option in $("$vantrel" "$command" --help | grep -oE '^  (-h,)?--[a-z-]+' | sed 's/.*--/--/'); do
        expect_contains "$manual" "$option" "the man page, $command"
        expect_contains "$completed" "$option" "the completion of $command"
    done
done
echo "ok: installed, moved, ran; plug-in and pkg-config builds against the install"
