#ifndef ORV_GRAPH_H
#define ORV_GRAPH_H

#include <string>
#include <vector>

#include <orv/OrviaExport.h>

namespace orv {

// The smallest graph an import can fill: named nodes and edges between them.
class ORV_EXPORT Graph {
public:
  virtual ~Graph();

  unsigned addNode(const std::string &label = std::string());
  unsigned addEdge(unsigned source, unsigned target);
  unsigned numberOfNodes() const { return _nodes; }
  unsigned numberOfEdges() const { return _edges; }
  // The label the node was added with; empty for an id that names no node.
  std::string nodeLabel(unsigned node) const { return node < _labels.size() ? _labels[node] : std::string(); }

private:
  unsigned _nodes = 0;
  unsigned _edges = 0;
  std::vector<std::string> _labels;
};

} // namespace orv

#endif
