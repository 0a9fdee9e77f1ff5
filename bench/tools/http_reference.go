// The Go reference for bench/http.sh: net/http from the standard library
// serving, from memory, the bytes the service answered for /docs and
// /health, with the same Content-Type.
//
// Usage: http_reference ADDRESS FOLDER (FOLDER holds the files docs and health)
package main

import (
	"log"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
)

func serveBytes(mux *http.ServeMux, path, contentType, file string) {
	body, err := os.ReadFile(file)
	if err != nil {
		log.Fatal(err)
	}
	length := strconv.Itoa(len(body))
	mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", contentType)
		w.Header().Set("Content-Length", length)
		w.Write(body)
	})
}

func main() {
	if len(os.Args) != 3 {
		log.Fatal("usage: http_reference ADDRESS FOLDER")
	}
	mux := http.NewServeMux()
	serveBytes(mux, "/docs", "application/json", filepath.Join(os.Args[2], "docs"))
	serveBytes(mux, "/health", "text/plain; charset=utf-8", filepath.Join(os.Args[2], "health"))
	log.Fatal(http.ListenAndServe(os.Args[1], mux))
}
