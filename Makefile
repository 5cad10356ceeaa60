# Thin wrappers over scripts/ and CMake; README.md explains each target.
#   make run     build the server and start it (with a local database)
#   make test    build everything and run the tests on a throwaway database
#   make test-dates  the tests again with the clocks moved to awkward instants
#   make bench   the benchmarks in bench/
#   make fuzz    the libFuzzer targets, FUZZ_SECONDS each (default 600)
#   make drills  the reliability drills (bench/drills.sh; DRILLS="1 3" picks some)
#   make format  format the C++ sources and the console's JavaScript (make format-check
#                checks the C++ alone; make lint-js checks the JavaScript)
#   make lint-js the console's JavaScript through ESLint and Prettier (changes nothing)
#   make deb     the Debian package mirvak_<version>_<arch>.deb, in the build directory
#   make test-asan  the tests under AddressSanitizer + UBSan (build-asan/)
#   make test-tsan  the threaded tests under ThreadSanitizer (build-tsan/)
# BUILD_DIR=<dir> builds elsewhere than build/; TEST_ARGS passes ctest
# options to make test (for example TEST_ARGS="-R '^http\.'").
BUILD_DIR ?= build
export BUILD_DIR

.PHONY: run test test-dates format format-check lint-js test-asan test-tsan build deps bench drills deb fuzz clean

run:
	@scripts/run.sh

test:
	@scripts/test.sh $(TEST_ARGS)

format:
	@scripts/format.sh
	@scripts/lint-js.sh --fix

format-check:
	@scripts/format.sh --check

lint-js:
	@scripts/lint-js.sh

test-dates:
	@scripts/test-dates.sh $(TEST_ARGS)

test-asan:
	@scripts/sanitize.sh address $(TEST_ARGS)

test-tsan:
	@scripts/sanitize.sh thread $(TEST_ARGS)

build: deps
	@scripts/build.sh

deps:
	@scripts/deps.sh

bench:
	@set -e; for b in bench/*.sh; do case $$b in bench/drills.sh|bench/ab.sh) ;; *) "$$b" ;; esac; done

drills:
	@bench/drills.sh $(DRILLS)

deb:
	@scripts/deb.sh

fuzz:
	@scripts/fuzz.sh $(FUZZ_TARGETS)

clean:
	rm -rf -- $(BUILD_DIR)
