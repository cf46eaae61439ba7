# syntax=docker/dockerfile:1
FROM debian:12-slim AS build
ARG JOBS=2
ENV LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive
WORKDIR /src
COPY --chown=1000:1000 . .
RUN apt-get update && \
    apt-get install -y --no-install-recommends cmake g++ ninja-build && \
    rm -rf /var/lib/apt/lists/*
RUN cmake -S . -B build -G Ninja && cmake --build build -j "${JOBS}"

FROM debian:12-slim
COPY --from=build /src/build/app /usr/local/bin/app
EXPOSE 8080/tcp
HEALTHCHECK CMD ["app", "--ping"]
USER nobody
ENTRYPOINT ["/usr/local/bin/app"]
CMD ["--port", "8080"]
