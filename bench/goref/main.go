// The reference: Prometheus' Go client (client_golang) serving the series of
// a vantrel scrape, timed the way scrape_bench times vantrel: the handler's
// answer, plain and gzip, written to a sink.
//   GO111MODULE=off GOPATH=/usr/share/gocode go run bench/goref/main.go scrape.txt
package main

import (
	"fmt"
	"net/http"
	"net/http/httptest"
	"os"
	"testing"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/client_golang/prometheus/promhttp"
	dto "github.com/prometheus/client_model/go"
	"github.com/prometheus/common/expfmt"
)

// A ResponseWriter that counts and drops the answer.
type sink struct {
	h http.Header
	n int
}

func (s *sink) Header() http.Header         { return s.h }
func (s *sink) Write(b []byte) (int, error) { s.n += len(b); return len(b), nil }
func (s *sink) WriteHeader(int)             {}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		panic(err)
	}
	var p expfmt.TextParser
	families, err := p.TextToMetricFamilies(f)
	if err != nil {
		panic(err)
	}
	reg := prometheus.NewRegistry()
	series := 0
	for name, mf := range families {
		var labels []string
		for _, l := range mf.Metric[0].Label {
			labels = append(labels, l.GetName())
		}
		values := func(m *dto.Metric) []string {
			var v []string
			for _, l := range m.Label {
				v = append(v, l.GetValue())
			}
			return v
		}
		switch mf.GetType() {
		case dto.MetricType_COUNTER:
			vec := prometheus.NewCounterVec(prometheus.CounterOpts{Name: name, Help: mf.GetHelp()}, labels)
			reg.MustRegister(vec)
			for _, m := range mf.Metric {
				vec.WithLabelValues(values(m)...).Add(m.GetCounter().GetValue())
				series++
			}
		default:
			vec := prometheus.NewGaugeVec(prometheus.GaugeOpts{Name: name, Help: mf.GetHelp()}, labels)
			reg.MustRegister(vec)
			for _, m := range mf.Metric {
				vec.WithLabelValues(values(m)...).Set(m.GetGauge().GetValue())
				series++
			}
		}
	}
	h := promhttp.HandlerFor(reg, promhttp.HandlerOpts{})
	for _, enc := range []string{"", "gzip"} {
		req := httptest.NewRequest("GET", "/metrics", nil)
		if enc != "" {
			req.Header.Set("Accept-Encoding", enc)
		}
		bytes := 0
		r := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				s := &sink{h: http.Header{}}
				h.ServeHTTP(s, req)
				bytes = s.n
			}
		})
		name := "plain"
		if enc != "" {
			name = "gzip"
		}
		fmt.Printf("client_golang %s: series=%d answer_bytes=%d %.0f us/scrape (%d scrapes)\n",
			name, series, bytes, float64(r.NsPerOp())/1e3, r.N)
	}
}
