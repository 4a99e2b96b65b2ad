# Bash completion of the vantrel program: its commands, each command's
# options, the values of its menus, and files and folders where they go.
_vantrel_words() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

_vantrel() {
    local cur prev words cword
    _init_completion || return

    local commands="erode info export params plugins project render studio tiles help"
    local update="--update-host --download-page"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        -*) ;;
        *)
            command=${words[i]}
            break
            ;;
        esac
    done

    if [[ -z $command ]]; then
        _vantrel_words "$commands --help --version"
        return
    fi
    if [[ $command == help ]]; then
        if [[ $cur == -* ]]; then
            _vantrel_words "--help"
        elif [[ $prev == help ]]; then
            _vantrel_words "$commands"
        fi
        return
    fi

    case $prev in
    --maps-format)
        _vantrel_words "png tif"
        return
        ;;
    --height-format)
        _vantrel_words "png16 r16 r32 exr tif"
        return
        ;;
    --maps)
        _vantrel_words "flow deposition banks wear streamline normal water_depth all"
        return
        ;;
    --view)
        _vantrel_words "perspective top"
        return
        ;;
    --material)
        _vantrel_words "terrain maps plain"
        return
        ;;
    --bits)
        _vantrel_words "8 16"
        return
        ;;
    --out)
        if [[ $command == render ]]; then
            _filedir '@(png|PNG|exr|EXR)'
        else
            _filedir -d
        fi
        return
        ;;
    --plugins | --folder)
        _filedir -d
        return
        ;;
    --input)
        _filedir
        [[ - == "$cur"* ]] && COMPREPLY+=(-)
        return
        ;;
    --project | --params)
        _filedir
        return
        ;;
    --tile | --halo | --jobs | --partition | --account | --time | --mem | --cpus-per-task | \
        --max-running | --merge-time | --merge-mem | --sbatch-option)
        return
        ;;
    --height-range | --set | --threads | --region | --size | --camera | --target | --fov | \
        --sun | --detail | --samples | --exaggeration | --sea-level | --bind | --port | \
        --update-host | --download-page)
        return
        ;;
    esac

    local options
    case $command in
    erode)
        options="--input --height-range --set --params --threads --out --crop --region --maps-format
                 --height-format --maps --force --quiet --deterministic --project --window $update"
        ;;
    info) options="--height-range --quiet $update" ;;
    params) options="--quiet $update" ;;
    export) options="--maps-format --quiet $update" ;;
    plugins | project) options="--plugins --quiet" ;;
    render)
        options="--out --size --view --camera --target --fov --sun --detail --material --samples
                 --exaggeration --sea-level --bits --threads --force --quiet --plugins"
        ;;
    studio) options="--folder --bind --port --no-browser --quiet --plugins $update" ;;
    tiles)
        local step=""
        for ((i = i + 1; i < cword; i++)); do
            [[ ${words[i]} != -* ]] && step=${words[i]} && break
        done
        case $step in
        plan)
            options="--input --demo --size --tile --halo --out --set --deterministic --threads
                     --quiet"
            ;;
        run) options="--tile --all --jobs --threads --quiet" ;;
        merge) options="--cog --threads --quiet" ;;
        slurm)
            options="--submit --no-submit --partition --account --time --mem --cpus-per-task
                     --max-running --merge-time --merge-mem --sbatch-option --cog --quiet"
            ;;
        *)
            _vantrel_words "plan run merge slurm --help"
            return
            ;;
        esac
        ;;
    *) return ;;
    esac

    if [[ $cur == -* ]]; then
        _vantrel_words "$options --help"
    elif [[ $command != params && $command != plugins ]]; then
        _filedir
    fi
} && complete -F _vantrel vantrel
