while IFS=$'\\t' read -r verb url path; do
  if [ "$verb" = GET ]; then
    curl -s -o /dev/null -w '%{method} %{http_code}\\n' "$url"
  elif [ "$verb" = PUT ]; then
    curl -s -o /dev/null -w '%{method} %{http_code}\\n' -H "Authorization: Basic $1" \\
      -H 'Content-Type: binary/octet-stream' -H 'Expect:' -T "$path" "$url"
  else
    curl -s -o /dev/null -w '%{method} %{http_code}\\n' -H "Authorization: Basic $1" \\
      -H 'Content-Type: binary/octet-stream' ${verb/PROPFIND/-H Depth:\\ 0} -X "$verb" "$url"
  fi
done <requests.tsv
