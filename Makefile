# The two entry points are `make selftest` and `make test`; the rest build on them.
JOBS ?= $(shell nproc)

.PHONY: bootstrap selftest test test-asan test-tsan bench fuzz format format-check clean

bootstrap:
	@scripts/bootstrap

define build_preset
	cmake --preset $(1) >/dev/null
	cmake --build build/$(1) -j $(JOBS)
endef

selftest: bootstrap
	$(call build_preset,default)
	build/default/kiv-selftest

test: bootstrap
	$(call build_preset,default)
	ctest --test-dir build/default --output-on-failure -j $(JOBS)

test-asan: bootstrap
	$(call build_preset,asan)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# Races show only when checks overlap: run the whole self-test ten times on eight threads.
test-tsan: bootstrap
	$(call build_preset,tsan)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)
	@for i in 1 2 3 4 5 6 7 8 9 10; do \
	  build/tsan/kiv-selftest --test-threads 8 --format terse >/dev/null 2>build/tsan/selftest-$$i.log \
	    || { cat build/tsan/selftest-$$i.log; echo "tsan: self-test run $$i failed"; exit 1; }; \
	done; echo "tsan: ten self-test runs on eight threads passed"

bench: bootstrap
	cmake --preset bench >/dev/null
	cmake --build build/bench --target bench_all -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] || continue; "$$b" || exit 1; done

fuzz: bootstrap
	scripts/fuzz

# Formats the C++ sources that a commit would take in place; format-check only says which
# files differ (CI).
format: bootstrap
	@scripts/format

format-check: bootstrap
	@scripts/format --check

clean:
	rm -rf build
