#ifndef ORV_GRAPH_H
#define ORV_GRAPH_H

#include <map>
#include <string>
#include <vector>

#include <orv/OrviaExport.h>

namespace orv {

// The smallest graph an import can fill: named nodes, edges between them and
// text properties on both.
class ORV_EXPORT Graph {
public:
  virtual ~Graph();

  unsigned addNode(const std::string &label = std::string());
  unsigned addEdge(unsigned source, unsigned target);
  unsigned numberOfNodes() const { return _nodes; }
  unsigned numberOfEdges() const { return _edges; }
  // The label the node was added with; empty for an id that names no node.
  std::string nodeLabel(unsigned node) const { return node < _labels.size() ? _labels[node] : std::string(); }
  // The ends an edge was added with; numberOfNodes() for an id that names no edge.
  unsigned source(unsigned edge) const { return edge < _ends.size() ? _ends[edge].first : _nodes; }
  unsigned target(unsigned edge) const { return edge < _ends.size() ? _ends[edge].second : _nodes; }

  // Text properties by name. Setting one on an id that names no node (edge)
  // does nothing and returns false; reading an unset one gives an empty text.
  bool setNodeProperty(unsigned node, const std::string &name, const std::string &value);
  std::string nodeProperty(unsigned node, const std::string &name) const;
  bool setEdgeProperty(unsigned edge, const std::string &name, const std::string &value);
  std::string edgeProperty(unsigned edge, const std::string &name) const;

private:
  using Properties = std::map<std::string, std::string>;
  static std::string lookUp(const std::vector<Properties> &all, unsigned id, const std::string &name);

  unsigned _nodes = 0;
  unsigned _edges = 0;
  std::vector<std::string> _labels;
  std::vector<std::pair<unsigned, unsigned>> _ends;
  std::vector<Properties> _nodeProperties;
  std::vector<Properties> _edgeProperties;
};

} // namespace orv

#endif
