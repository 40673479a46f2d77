# The two entry points are `make selftest` and `make test`; the rest build on them.
JOBS ?= $(shell nproc)

.PHONY: bootstrap selftest test test-asan test-tsan bench fuzz clean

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

test-tsan: bootstrap
	$(call build_preset,tsan)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

bench: bootstrap
	cmake --preset bench >/dev/null
	cmake --build build/bench --target bench_all -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

fuzz: bootstrap
	scripts/fuzz

clean:
	rm -rf build
