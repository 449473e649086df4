target_sources(kavori-core PRIVATE)
