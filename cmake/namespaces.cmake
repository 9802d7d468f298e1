# The folder of src/ that holds the types of each namespace, read by the floors' check
# (tests/floors/check.cmake): "namespace=folder", or "namespace::Type=folder" for a type that
# lives in a folder other than its namespace's (the longest entry that begins a name wins).
# Most namespaces are a folder's or a module's of it; some modules of a later folder add to an
# earlier folder's namespace (http, jobs), and their types are listed by name. A new namespace, or
# a type of a later folder in an earlier folder's namespace, is added here.
set(NAMESPACE_FOLDERS
    # the floors
    base=base crypto=base html=base logging=base turns_detail=base
    domain=domain
    runtime=runtime fiber=runtime lanes=runtime lookups=runtime
    outbound=outbound
    providers=providers
    db=store
    http=web server=web router=web
    # the features, in the line's order (FEATURE_FOLDERS, CMakeLists.txt)
    core=core app=core auth=core config=core disk=core kept=core
    search=search
    jobs=jobs
    capture=recording audio_links=recording
    backups=upkeep jobs::Deletion=upkeep
    transcription=notes review=notes decisions=notes exports=notes tasks=notes
    jobs::Transcriber=notes jobs::Generator=notes jobs::Focus=notes jobs::BuiltRequest=notes
    meetings=meetings
    calendars=calendars
    people=workspace settings=workspace
    app::App=app app::AppParts=app
    ui=ui assets=ui assets_data=ui calendar_ui=ui
    http::Rows=routes http::Landing=routes http::RouteBody=routes http::KeepBody=routes http::MemoryBody=routes
    http::FieldInError=routes
    boot=top seed=top jobs::WorkerState=top)
