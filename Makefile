# Two commands on a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

FUZZ_BUILD_DIR ?= build-fuzz
# Seconds each fuzz target runs.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= log_line timestamp statusline_record statusline_capture api_cache warehouse \
	last_used title_template

.PHONY: deps configure build run test clean format format-check install fuzz fuzz-build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tallyhawk $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR)

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD_DIR)

# libFuzzer programs: a clang build of their own with AddressSanitizer and UBSan, then each
# target in turn for FUZZ_SECONDS, starting from its committed corpus. New inputs go to
# $(FUZZ_BUILD_DIR)/corpus, crashes to $(FUZZ_BUILD_DIR)/findings.
fuzz-build:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALLYHAWK_FUZZ=ON \
		-DTALLYHAWK_BUILD_TESTS=OFF -DTALLYHAWK_BUILD_APP=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@bash scripts/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)
